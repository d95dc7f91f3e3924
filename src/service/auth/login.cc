/*
 * Signs users in by account, by phone captcha or as a guest, and answers each success with a
 * bearer token and its lifetime in seconds. Login picks the account or phone path from LoginType,
 * and all three paths build their answer through tokenAnswer. The phone path needs
 * GetMobileCaptcha first: it puts a code into captchaMap, where mobileLogin looks it up under the
 * same phone text. GuestLogin needs no earlier call and also moves the shared PV counter.
 */
#include "service/auth/login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "model/base/codes.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/utils/strings.h"
#include "service/library/pv.h"
#include "utils/flags/settings.h"
#include "utils/mobile.h"

namespace marrow::service {

serverkit::utils::ExpiringMap captchaMap(std::chrono::seconds(300));

namespace {

using model::LoginResultData;
using serverkit::Fail;
using serverkit::Result;

// Equality of two texts in time that does not depend on where they differ: the
// digests are of equal length whatever the inputs.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> da{}, db{};
  unsigned int la = 0, lb = 0;
  // A digest that cannot be computed counts as unequal, so the login is refused rather than let
  // through.
  if (EVP_Digest(a.data(), a.size(), da.data(), &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db.data(), &lb, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  // Both digests are SHA-256, so la, 32 bytes, is the length of either one.
  return CRYPTO_memcmp(da.data(), db.data(), la) == 0;
}

Result<LoginResultData> tokenAnswer(Result<serverkit::auth::JwtToken> token, std::string_view type,
                                    int64_t lifetime) {
  // The error keeps its own text here and only gains the code.
  if (!token) return Fail(std::move(token.error()).WithCode(&model::base::UnknownError));
  return LoginResultData{std::string(type), token->StringWithBearerPrefix(), lifetime};
}

// RFC 9562 version 4, from the secure random source, in the canonical lower-case form.
Result<std::string> newUuidV4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("secure random source failed");
  }
  // The high four bits of byte 6 become the version and the top two of byte 8 the variant: 0xff
  // turns into 0x4f here and into 0xbf below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes group the 32 digits as 8-4-4-4-12, which makes the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    serverkit::utils::AppendHexByte(out, b[i]);
  }
  return out;
}

}  // namespace

Result<LoginResultData> Login(const model::LoginParams& p) {
  if (p.LoginType == "account") return accountLogin(p);
  if (p.LoginType == "mobile") return mobileLogin(p);
  return Fail("", &model::base::UnknownError);  // Validate lets no other type through
}

Result<LoginResultData> accountLogin(const model::LoginParams& p) {
  // Both comparisons always run, so the time taken tells nothing about which failed.
  const bool user_ok = constantTimeEquals(p.Username, utils::flags::AdminUsername);
  const bool pass_ok = constantTimeEquals(p.Password, utils::flags::AdminPassword);
  // One code covers a wrong name and a wrong password, so the answer does not tell which it was.
  if (!(user_ok & pass_ok)) return Fail("", &model::base::WrongAccountOrPasswd);
  return tokenAnswer(
      serverkit::auth::NewAdminJwt(p.Username, std::chrono::seconds(kLoginLifetimeSeconds)),
      "account", kLoginLifetimeSeconds);
}

Result<LoginResultData> mobileLogin(const model::LoginParams& p) {
  auto [code, found] = captchaMap.Get(p.Mobile);
  if (!found || code != p.Captcha) return Fail("", &model::base::WrongCaptcha);
  auto answer =
      tokenAnswer(serverkit::auth::NewJwt(p.Password, std::chrono::seconds(kLoginLifetimeSeconds)),
                  "mobile", kLoginLifetimeSeconds);
  // The code is given up only once a token exists; if making the token fails, it stays for another
  // try.
  if (answer) captchaMap.Del(p.Mobile, p.Captcha);
  return answer;
}

Result<LoginResultData> GuestLogin() {
  auto uuid = newUuidV4();
  if (!uuid) return Fail(std::move(uuid.error()).WithCode(&model::base::UnknownError));
  auto answer =
      tokenAnswer(serverkit::auth::NewJwt(*uuid, std::chrono::seconds(kGuestLifetimeSeconds)),
                  "account", kGuestLifetimeSeconds);
  if (!answer) return answer;
  // A visit counts only after the token is made, and SavePV follows the increment so that it sees
  // the new count.
  PV.fetch_add(1);
  SavePV();
  return answer;
}

Result<model::CaptchaResultData> GetMobileCaptcha(std::string_view phone) {
  if (!utils::VerifyMobileFormat(phone)) return Fail("", &model::base::InvalidPhone);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::mt19937_64 rng(static_cast<uint64_t>(nanos));
  std::uniform_int_distribution<int> draw(0, 9999);
  // Zero-padded, as mobileLogin compares text: a draw of 42 is kept and expected as "0042".
  std::string code = fmt::format("{:04d}", draw(rng));
  // This must come before the return, which moves code away.
  captchaMap.Set(std::string(phone), code);
  return model::CaptchaResultData{std::move(code), 5};
}

}  // namespace marrow::service
