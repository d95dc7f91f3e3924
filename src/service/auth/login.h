#pragma once

#include <string_view>

#include "model/login.h"
#include "serverkit/error/error.h"
#include "serverkit/utils/expiring_map.h"

namespace marrow::service {

// Pending phone captchas: phone number as the captcha request gave it -> code. Lives
// only in memory, each code for 300 seconds.
extern serverkit::utils::ExpiringMap captchaMap;

inline constexpr int64_t kLoginLifetimeSeconds = 86400;
inline constexpr int64_t kGuestLifetimeSeconds = 7200;

// The account or phone login, by p.LoginType. A failure carries its return code and
// an empty text, except when a token cannot be made at all.
[[nodiscard]] serverkit::Result<model::LoginResultData> Login(const model::LoginParams& p);
[[nodiscard]] serverkit::Result<model::LoginResultData> accountLogin(const model::LoginParams& p);
[[nodiscard]] serverkit::Result<model::LoginResultData> mobileLogin(const model::LoginParams& p);

// A token for a fresh random UUID; counts one visit.
[[nodiscard]] serverkit::Result<model::LoginResultData> GuestLogin();

// Draws a four-digit code for phone and keeps it as the number's pending code.
[[nodiscard]] serverkit::Result<model::CaptchaResultData> GetMobileCaptcha(std::string_view phone);

}  // namespace marrow::service
