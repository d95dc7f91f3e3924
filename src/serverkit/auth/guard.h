#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serverkit/auth/jwt.h"
#include "serverkit/http/context.h"

namespace serverkit::auth {

// The request-context key under which the guards leave the token's subject.
inline constexpr std::string_view kUuidKey = "UUID";

// Longest "Authorization" value the guards parse; anything longer is refused unread.
inline constexpr size_t kMaxAuthorizationBytes = size_t{16} * 1024;

// Who a request's token says it is.
struct Identity {
  std::string subject;
  bool admin = false;
};

// The identity behind the request's "Authorization" header (its first value, with or
// without "Bearer "), or nullopt when the token does not verify at now. The token is
// verified once per request: the admission checks, the guards and handlers calling
// this all share that one verification (kept in the request), and only the token's
// time window is checked again at each call.
std::optional<Identity> RequestIdentity(const http::Request& req, JwtTime now);
std::optional<Identity> RequestIdentity(const http::Request& req);

// The access guard: admits any valid token and stores its subject under "UUID";
// anything else gets 401 with the Unauthorized envelope and the chain stops.
void Auth(http::Context& c);
// The same for administrator tokens only. A valid ordinary token gets the very same
// 401 answer.
void AdminAuth(http::Context& c);

// What the guards decide, without answering; for the engine's early admission check.
bool AuthAdmits(const http::Request& req);
bool AdminAuthAdmits(const http::Request& req);

}  // namespace serverkit::auth
