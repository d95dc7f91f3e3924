#include "serverkit/auth/guard.h"

#include <any>
#include <utility>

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

// What verifying a request's "Authorization" value found, kept in the request so that
// its admission check, its guards and the handler behind them verify the token once.
// Only the time window, a comparison, is applied again at each use: every check still
// answers as a fresh verification at its own moment would.
struct Verified {
  std::string header;  // the value verified
  bool verifies = false;
  JwtClaims claims;
  bool admin = false;
};

const Verified& verified(const http::Request& req, std::string_view header) {
  if (const auto* kept = std::any_cast<Verified>(&req.verified_credentials);
      kept != nullptr && kept->header == header) {
    return *kept;
  }
  Verified v{.header = std::string(header)};
  if (auto claims = VerifyJwtSignature(header)) {
    v.verifies = true;
    v.admin = HasAdminMark(*claims);
    v.claims = std::move(*claims);
  }
  return req.verified_credentials.emplace<Verified>(std::move(v));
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
  const Verified& v = verified(req, header);
  if (!v.verifies || !v.claims.Valid(now)) return std::nullopt;
  return Identity{v.claims.Uuid, v.admin};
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
