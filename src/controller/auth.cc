/*
 * Turns login, captcha and current-user requests into envelope answers. The login and captcha
 * handlers pass their input to the auth service and return at the first failure, so a request gets
 * one answer; CurrentUser works from the request's identity alone.
 */
#include "controller/auth.h"

#include <array>

#include "controller/answer.h"
#include "model/login.h"
#include "model/user.h"
#include "serverkit/auth/guard.h"
#include "serverkit/base_response/response.h"
#include "serverkit/http/binding.h"
#include "serverkit/http/protocol/urlencoded.h"
#include "service/auth/login.h"

namespace marrow::controller {

namespace {

namespace br = serverkit::base_response;

// Unlike AnswerFailure, this logs nothing, whatever code the error carries.
void answerError(serverkit::http::Context& c, const serverkit::Error& err) {
  AnswerError(c, err, err.Code());
}

}  // namespace

void Login(serverkit::http::Context& c) {
  model::LoginParams p;
  // The entries point into p, so Bind fills it in place and p must outlive the call.
  const std::array<serverkit::http::BindField, 6> fields = {{
      {"username", "Username", &p.Username},
      {"password", "Password", &p.Password},
      {"mobile", "Mobile", &p.Mobile},
      {"captcha", "Captcha", &p.Captcha},
      {"autoLogin", "AutoLogin", &p.AutoLogin},
      {"type", "LoginType", &p.LoginType},
  }};
  if (auto st = serverkit::http::Bind(c.Req(), fields); !st) {
    return AnswerError(c, st.error(), &br::BindDataFailed);
  }
  if (auto st = model::Validate(p); !st) {
    return AnswerError(c, st.error(), &br::BindDataFailed);
  }
  auto result = service::Login(p);
  if (!result) return answerError(c, result.error());
  AnswerData(c, result->ToJson());
}

void GuestLogin(serverkit::http::Context& c) {
  auto result = service::GuestLogin();
  if (!result) return answerError(c, result.error());
  AnswerData(c, result->ToJson());
}

void GetMobileCaptcha(serverkit::http::Context& c) {
  const auto query = serverkit::http::ParseQuery(c.Req().raw_query);
  const std::string* phone = serverkit::http::FirstValue(query, "phone");
  // A missing "phone" reaches the service as an empty string, the pointer being null then.
  auto result = service::GetMobileCaptcha(phone != nullptr ? *phone : std::string());
  if (!result) return answerError(c, result.error());
  AnswerData(c, result->ToJson());
}

void CurrentUser(serverkit::http::Context& c) {
  // Behind Auth, so the token verified a moment ago; should it have expired since,
  // the answer is the guard's.
  auto identity = serverkit::auth::RequestIdentity(c.Req());
  if (!identity) {
    // Answer is called directly because there is no error object to pass and the status must be
    // 401, not the default 200.
    Answer(c, br::NewErrorResponse(nullptr, &br::Unauthorized), 401);
    return c.Abort();
  }
  // Only the admin flag picks the profile, so all non-admin tokens take the FakeOrdinary branch.
  const model::CurrentUser user = identity->admin ? model::FakeAdmin() : model::FakeOrdinary();
  AnswerData(c, user.ToJson());
}

}  // namespace marrow::controller
