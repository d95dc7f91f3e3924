/*
 * Checks login requests before use and writes the login and captcha results as JSON.
 */
#include "model/login.h"

#include "serverkit/json/writer.h"

namespace marrow::model {

serverkit::Status Validate(const LoginParams& p) {
  // The type is compared exactly, so "Account" is refused. Only the chosen type's fields are
  // checked, and the first empty one decides the message: "mobile" with both fields empty reports
  // just the mobile number.
  if (p.LoginType == "account") {
    if (p.Username.empty()) return serverkit::Fail("username can not be empty");
    if (p.Password.empty()) return serverkit::Fail("password can not be empty");
    return {};
  }
  if (p.LoginType == "mobile") {
    if (p.Mobile.empty()) return serverkit::Fail("mobile can not be empty");
    if (p.Captcha.empty()) return serverkit::Fail("captcha can not be empty");
    return {};
  }
  return serverkit::Fail("wrong login type");
}

std::string LoginResultData::ToJson() const {
  std::string out;
  // The writer appends to out, so out must outlive it.
  serverkit::json::Writer w(out);
  w.BeginObject().Key("type").String(LoginType).Key("token").String(Token);
  w.Key("expires").Int(Expires).EndObject();
  return out;
}

std::string CaptchaResultData::ToJson() const {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject().Key("captcha").String(Captcha).Key("expiration").Int(Expiration).EndObject();
  return out;
}

}  // namespace marrow::model
