#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// POST /v1/auth/login/admin: the account or the phone login, by "type".
void Login(serverkit::http::Context& c);
// POST /v1/auth/login/guest: a two-hour token for a fresh identity; any body ignored.
void GuestLogin(serverkit::http::Context& c);
// GET /v1/auth/captcha?phone=...: a four-digit code, handed back to the caller.
void GetMobileCaptcha(serverkit::http::Context& c);
// GET /v1/user/currentUser (behind Auth): the profile for the request's token.
void CurrentUser(serverkit::http::Context& c);

}  // namespace marrow::controller
