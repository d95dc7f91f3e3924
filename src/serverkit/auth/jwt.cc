/*
 * Builds, signs and verifies JWTs with HMAC signatures. Issuing fills a claim set around a random
 * "rand" and leaves signing to String(), which derives the text again on each call. ParseJwt,
 * VerifyJwt and VerifyJwtSignature all run through checkToken and differ in what they take from
 * it: the whole token, the subject alone, or claims whose time window is still to be applied.
 * Signing and checking share the current salt, so changing it invalidates the tokens already
 * issued.
 */
#include "serverkit/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "serverkit/auth/admin_mark.h"
#include "serverkit/auth/base64url.h"
#include "serverkit/auth/claims.h"
#include "serverkit/auth/hmac.h"

namespace serverkit::auth {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Names a peer may put in "alg"; only the HMAC ones can verify with a byte key.
constexpr std::array<std::string_view, 14> kKnownAlgs = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

}  // namespace

// The digest follows alg_, while checkToken reads "alg" from the header, so the two must agree for
// the text to verify.
std::string JwtToken::String() const {
  const std::string signing_input =
      Base64UrlEncode(HeaderJson(header_)) + "." + Base64UrlEncode(ClaimsJson(claims_));
  const EVP_MD* md = HmacDigest(alg_);
  const std::string sig = md == nullptr ? std::string() : SaltHmac(md, signing_input);
  return signing_input + "." + Base64UrlEncode(sig);
}

Result<JwtToken> NewJwt(std::string_view subject, std::chrono::nanoseconds lifetime, JwtTime now) {
  auto rand = RandomText();
  if (!rand) return Fail(rand.error());
  JwtClaims claims;
  claims.Uuid = std::string(subject);
  claims.Nbf = now;
  claims.Iat = now;
  claims.Exp = now + std::chrono::duration_cast<JwtTime::duration>(lifetime);
  claims.Rand = std::move(*rand);
  boost::json::object header;
  header["typ"] = "JWT";
  header["alg"] = "HS256";
  return JwtToken(std::move(header), std::move(claims), "HS256");
}

Result<JwtToken> NewJwt(std::string_view subject, std::chrono::nanoseconds lifetime) {
  return NewJwt(subject, lifetime, std::chrono::system_clock::now());
}

Result<JwtToken> NewAdminJwt(std::string_view subject, std::chrono::nanoseconds lifetime,
                             JwtTime now) {
  auto random_part = RandomText(kMarkRandom);
  if (!random_part) return Fail(random_part.error());
  auto token = NewJwt(subject, lifetime, now);
  if (!token) return token;
  // The mark covers the other four claims, so they have to be final before it is computed; only
  // Rand changes afterwards.
  JwtClaims claims = token->Claims();
  const std::string mark = AdminMark(claims, *random_part);
  // AdminMark returns an empty string on failure, which would otherwise leave a 15-character Rand
  // with no mark.
  if (mark.size() != kMarkLength) return Fail("jwt: cannot compute the administrator mark");
  claims.Rand = *random_part + mark;
  return JwtToken(token->Header(), std::move(claims), token->Algorithm());
}

Result<JwtToken> NewAdminJwt(std::string_view subject, std::chrono::nanoseconds lifetime) {
  return NewAdminJwt(subject, lifetime, std::chrono::system_clock::now());
}

namespace {

// Atomic so that the hook can be swapped while other threads verify; relaxed order is enough to
// hand over the pointer itself.
std::atomic<void (*)()> verificationHook{nullptr};

// Everything ParseJwt checks, the time window only when now is given. The header is
// parsed into an arena on the stack and copied out only when header_out asks for it.
Result<JwtClaims> checkToken(std::string_view text, const JwtTime* now,
                             boost::json::object* header_out, std::string* alg_out) {
  if (auto hook = verificationHook.load(std::memory_order_relaxed)) hook();
  if (text.starts_with(kBearerPrefix)) text.remove_prefix(kBearerPrefix.size());

  const size_t dot1 = text.find('.');
  // npos + 1 wraps to 0, so a failed first search must not start a second one.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("jwt: token must have three segments");
  }
  const std::string_view header_seg = text.substr(0, dot1);
  // In "a.b.c" the dots stand at 1 and 3, so the claims start at 2 and are 3 - 1 - 1 = 1 character
  // long.
  const std::string_view claims_seg = text.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sig_seg = text.substr(dot2 + 1);

  auto header_json = Base64UrlDecode(header_seg);
  if (!header_json) return Fail(header_json.error());
  unsigned char arena[1024];
  // Declared before header, whose nodes live in it, so that header is destroyed first.
  boost::json::monotonic_resource mr(arena, sizeof arena);
  boost::system::error_code ec;
  boost::json::value header = boost::json::parse(*header_json, ec, &mr);
  if (ec || !header.is_object()) return Fail("jwt: header is not a JSON object");

  auto claims_json = Base64UrlDecode(claims_seg);
  if (!claims_json) return Fail(claims_json.error());
  auto claims = DecodeClaims(*claims_json);
  if (!claims) return Fail(claims.error());

  const boost::json::value* alg_value = header.get_object().if_contains("alg");
  if (alg_value == nullptr || !alg_value->is_string()) return Fail("jwt: no algorithm");
  const std::string_view alg = alg_value->get_string();
  if (std::find(kKnownAlgs.begin(), kKnownAlgs.end(), alg) == kKnownAlgs.end()) {
    return Fail("jwt: unknown algorithm");
  }
  // Of the known names, the ones without HMAC, "none" included, get no digest and are refused
  // below.
  const EVP_MD* md = HmacDigest(alg);
  if (md == nullptr) return Fail("jwt: key is of the wrong type for " + std::string(alg));

  // Runs ahead of the MAC, so an expired token reports invalid claims whatever its signature.
  if (now != nullptr) {
    if (auto st = claims->Valid(*now); !st) return Fail(st.error());
  }

  auto sig = Base64UrlDecode(sig_seg);
  if (!sig) return Fail(sig.error());
  unsigned char expected[EVP_MAX_MD_SIZE];
  // The MAC covers the segments as received; encoding the parsed JSON again could change its
  // spacing or member order.
  const size_t len = SaltHmacInto(md, text.substr(0, dot2), expected);
  // A failed MAC has length 0 and would otherwise match an empty signature. Comparing lengths
  // first keeps the byte comparison within sig, and CRYPTO_memcmp takes the same time wherever the
  // bytes differ.
  if (len == 0 || len != sig->size() || CRYPTO_memcmp(expected, sig->data(), len) != 0) {
    return Fail("jwt: signature is invalid");
  }
  // The copy goes to default storage because the arena ends with this call.
  if (header_out != nullptr) *header_out = boost::json::object(header.get_object(), {});
  if (alg_out != nullptr) *alg_out = std::string(alg);
  return claims;
}

}  // namespace

Result<JwtToken> ParseJwt(std::string_view text, JwtTime now) {
  boost::json::object header;
  std::string alg;
  auto claims = checkToken(text, &now, &header, &alg);
  if (!claims) return Fail(claims.error());
  return JwtToken(std::move(header), std::move(*claims), std::move(alg));
}

Result<JwtToken> ParseJwt(std::string_view text) {
  return ParseJwt(text, std::chrono::system_clock::now());
}

Result<JwtClaims> VerifyJwtSignature(std::string_view text) {
  // Without now the window goes unchecked, and without the output pointers the header is not
  // copied out of the arena.
  return checkToken(text, nullptr, nullptr, nullptr);
}

void SetVerificationHookForTest(void (*hook)()) {
  verificationHook.store(hook, std::memory_order_relaxed);
}

std::pair<std::string, bool> VerifyJwt(std::string_view text, JwtTime now) {
  auto claims = checkToken(text, &now, nullptr, nullptr);
  // A valid token may also have an empty uuid, so callers have to look at the bool, not at the
  // text.
  if (!claims) return {"", false};
  return {std::move(claims->Uuid), true};
}

std::pair<std::string, bool> VerifyJwt(std::string_view text) {
  return VerifyJwt(text, std::chrono::system_clock::now());
}

}  // namespace serverkit::auth
