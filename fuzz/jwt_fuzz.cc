// Token verification on arbitrary text. The first byte picks the shape:
//   '0' the rest is the Authorization value as a client would send it;
//   '1' the rest is "HEADER\nCLAIMS": both are base64url-encoded and signed under
//       the salt with the HMAC the header seems to name, so that claim decoding and
//       the time window are reached past the signature check.
// Invariants: nothing crashes; an accepted token's subject is its "uuid" claim; an
// accepted text of shape '0' carries a correct HMAC of its first two segments.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serverkit/auth/base64url.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"

namespace {

constexpr std::string_view kSalt = "fuzz-salt";

std::string hmac(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, kSalt.data(), static_cast<int>(kSalt.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool signedBySalt(std::string_view text) {
  if (text.starts_with("Bearer ")) text.remove_prefix(7);
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto sig = serverkit::auth::Base64UrlDecode(text.substr(dot + 1));
  if (!sig) return false;
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    if (hmac(md, text.substr(0, dot)) == *sig) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool salted = [] {
    serverkit::auth::SetJwtSalt(kSalt);
    return true;
  }();
  (void)salted;
  if (size == 0) return 0;
  const char mode = static_cast<char>(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string text;
  if (mode == '1') {
    const size_t nl = rest.find('\n');
    const std::string_view header = rest.substr(0, nl);
    const std::string_view claims = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    text =
        serverkit::auth::Base64UrlEncode(header) + "." + serverkit::auth::Base64UrlEncode(claims);
    // Signed with what the header most likely names, so HS384 and HS512 are reached.
    const EVP_MD* md = header.find("HS512") != std::string_view::npos   ? EVP_sha512()
                       : header.find("HS384") != std::string_view::npos ? EVP_sha384()
                                                                        : EVP_sha256();
    text += "." + serverkit::auth::Base64UrlEncode(hmac(md, text));
  } else {
    text = std::string(rest);
  }

  const auto [subject, ok] = serverkit::auth::VerifyJwt(text);
  auto parsed = serverkit::auth::ParseJwt(text);
  if (parsed) (void)serverkit::auth::HasAdminMark(parsed->Claims());
  if (ok) {
    if (!parsed || parsed->Claims().Uuid != subject) std::abort();
    if (mode != '1' && !signedBySalt(text)) std::abort();
  }
  return 0;
}
