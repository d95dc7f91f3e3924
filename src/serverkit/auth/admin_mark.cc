#include "serverkit/auth/admin_mark.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>

#include "serverkit/auth/hmac.h"

namespace serverkit::auth {

namespace {

void AppendInt64(std::string& out, int64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> shift & 0xff));
  }
}

}  // namespace

// kMarkLength characters of the alphabet, a function of the salt, the claims and the
// random part. Bytes are mapped by rejection like the random part, so a marked "rand"
// looks like any other.
std::string AdminMark(const JwtClaims& c, std::string_view random_part) {
  // The first byte numbers the MAC block, for the rare mark that needs a second one.
  std::string msg(1, '\0');
  msg.reserve(64 + c.Uuid.size());
  AppendInt64(msg, static_cast<int64_t>(c.Uuid.size()));
  msg.append(c.Uuid);
  AppendInt64(msg, c.Nbf.time_since_epoch().count());
  AppendInt64(msg, c.Iat.time_since_epoch().count());
  AppendInt64(msg, c.Exp.time_since_epoch().count());
  msg.append(random_part);
  constexpr unsigned kLimit = 256 - 256 % kRandAlphabet.size();
  std::string out;
  out.reserve(kMarkLength);
  for (char block = 0; out.size() < kMarkLength; ++block) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    msg[0] = block;
    const size_t len = MarkHmacInto(msg, mac);
    if (len == 0) return {};
    for (size_t i = 0; i < len && out.size() < kMarkLength; ++i) {
      if (mac[i] < kLimit) out.push_back(kRandAlphabet[mac[i] % kRandAlphabet.size()]);
    }
  }
  return out;
}

bool HasAdminMark(const JwtClaims& claims) {
  if (claims.Rand.size() != kRandLength) return false;
  const std::string_view rand = claims.Rand;
  const std::string mark = AdminMark(claims, rand.substr(0, kMarkRandom));
  return mark.size() == kMarkLength &&
         CRYPTO_memcmp(mark.data(), rand.data() + kMarkRandom, kMarkLength) == 0;
}

}  // namespace serverkit::auth
