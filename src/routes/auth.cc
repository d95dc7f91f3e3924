#include "controller/auth.h"
#include "routes/routes.h"
#include "serverkit/auth/guard.h"

namespace marrow::routes {

void addAuthRoutes(serverkit::http::RouterGroup& v1) {
  // Token work is CPU only; the logins stay on the worker pool all the same, as the
  // guest login writes the visit counter and a login body may be large.
  const serverkit::http::RouteOptions cpu_only{.blocking = false};
  auto auth = v1.Group("/auth");
  // Logins and captchas belong to the primary: the captchas pending and the visit
  // counter the guest login raises live in its memory.
  refuseOnReadOnly(auth);
  auth.POST("/login/admin", controller::Login);
  auth.POST("/login/guest", controller::GuestLogin);
  auth.GET("/captcha", controller::GetMobileCaptcha, cpu_only);

  auto user = v1.Group("/user");
  user.Guard(serverkit::auth::Auth, serverkit::auth::AuthAdmits);
  user.GET("/currentUser", controller::CurrentUser, cpu_only);
}

}  // namespace marrow::routes
