#include "serverkit/auth/guard.h"

#include "serverkit/base_response/response.h"

namespace serverkit::auth {

namespace {

const std::string& unauthorizedBody() {
  static const std::string body =
      base_response::NewErrorResponse(nullptr, &base_response::Unauthorized).ToJson();
  return body;
}

void refuse(http::Context& c) {
  c.JSON(401, unauthorizedBody());
  c.Abort();
}

void guard(http::Context& c, bool admin_only) {
  if (c.Req().refused_at_admission) return refuse(c);
  auto identity = RequestIdentity(c.Req());
  if (!identity || (admin_only && !identity->admin)) return refuse(c);
  c.Set(std::string(kUuidKey), std::move(identity->subject));
}

}  // namespace

std::optional<Identity> RequestIdentity(const http::Request& req, JwtTime now) {
  const std::string_view header = req.headers.Get("Authorization");
  if (header.empty() || header.size() > kMaxAuthorizationBytes) return std::nullopt;
  auto claims = VerifyJwtClaims(header, now);
  if (!claims) return std::nullopt;
  const bool admin = HasAdminMark(*claims);
  return Identity{std::move(claims->Uuid), admin};
}

std::optional<Identity> RequestIdentity(const http::Request& req) {
  return RequestIdentity(req, std::chrono::system_clock::now());
}

void Auth(http::Context& c) { guard(c, false); }

void AdminAuth(http::Context& c) { guard(c, true); }

bool AuthAdmits(const http::Request& req) { return RequestIdentity(req).has_value(); }

bool AdminAuthAdmits(const http::Request& req) {
  auto identity = RequestIdentity(req);
  return identity && identity->admin;
}

}  // namespace serverkit::auth
