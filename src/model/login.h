#pragma once

#include <cstdint>
#include <string>

#include "serverkit/error/error.h"

namespace marrow::model {

// The login request. JSON keys "username", "password", "mobile", "captcha",
// "autoLogin", "type"; form keys are the field names.
struct LoginParams {
  std::string Username;
  std::string Password;
  std::string Mobile;
  std::string Captcha;
  bool AutoLogin = false;  // read and otherwise ignored
  std::string LoginType;
};

// The first missing field for the login type, or a wrong type.
[[nodiscard]] serverkit::Status Validate(const LoginParams& p);

struct LoginResultData {
  std::string LoginType;
  std::string Token;  // with its "Bearer " prefix
  int64_t Expires = 0;

  // {"type":..,"token":..,"expires":..}
  std::string ToJson() const;
};

struct CaptchaResultData {
  std::string Captcha;
  int64_t Expiration = 5;

  // {"captcha":..,"expiration":..}
  std::string ToJson() const;
};

}  // namespace marrow::model
