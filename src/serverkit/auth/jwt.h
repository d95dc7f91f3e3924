#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "serverkit/error/error.h"

namespace serverkit::auth {

using JwtTime = std::chrono::system_clock::time_point;

// The instant an absent or null claim stands for. The nanosecond clock cannot reach
// year 1, so its earliest point takes that role: it still lies before any real time.
inline constexpr JwtTime kZeroJwtTime = JwtTime::min();

struct JwtClaims {
  std::string Uuid;
  JwtTime Nbf = kZeroJwtTime;
  JwtTime Iat = kZeroJwtTime;
  JwtTime Exp = kZeroJwtTime;
  std::string Rand;

  // Valid strictly after Nbf and strictly before Exp; "invalid jwt claims" otherwise.
  [[nodiscard]] Status Valid(JwtTime now) const;
};

class JwtToken {
 public:
  JwtToken(boost::json::object header, JwtClaims claims, std::string alg)
      : header_(std::move(header)), claims_(std::move(claims)), alg_(std::move(alg)) {}

  // The signed compact form H.C.S under the salt. An algorithm this code cannot sign
  // with yields an empty signature segment rather than an error.
  std::string String() const;
  std::string StringWithBearerPrefix() const { return "Bearer " + String(); }

  const JwtClaims& Claims() const { return claims_; }
  const boost::json::object& Header() const { return header_; }
  const std::string& Algorithm() const { return alg_; }

 private:
  boost::json::object header_;
  JwtClaims claims_;
  std::string alg_;
};

// A fresh HS256 token for subject, valid from now until now + lifetime. Fails only
// when the system's secure random source does.
[[nodiscard]] Result<JwtToken> NewJwt(std::string_view subject, std::chrono::nanoseconds lifetime,
                                      JwtTime now);
[[nodiscard]] Result<JwtToken> NewJwt(std::string_view subject, std::chrono::nanoseconds lifetime);

// An administrator token: the same claim set and text as NewJwt, but "rand" carries a
// mark. Its first 15 characters are drawn at random like any "rand"; the last 16 are
// a MAC, under a key derived from the salt, over those 15 characters and the other
// four claims. Only the salt's holder can make one, it needs no record on the server,
// and it keeps its standing across a restart for as long as the salt stays the same.
[[nodiscard]] Result<JwtToken> NewAdminJwt(std::string_view subject,
                                           std::chrono::nanoseconds lifetime, JwtTime now);
[[nodiscard]] Result<JwtToken> NewAdminJwt(std::string_view subject,
                                           std::chrono::nanoseconds lifetime);

// Whether the claims carry the administrator mark. A token drawn by NewJwt carries it
// by chance with probability 62^-16.
bool HasAdminMark(const JwtClaims& claims);

// Drops one leading "Bearer ", then decodes the token and checks its signature under
// the salt (HS256, HS384 or HS512) and its time window at now.
[[nodiscard]] Result<JwtToken> ParseJwt(std::string_view text, JwtTime now);
[[nodiscard]] Result<JwtToken> ParseJwt(std::string_view text);

// The claims of a token whose form and signature check out, its time window not yet
// applied: for a caller that keeps the claims and applies JwtClaims::Valid at each use.
[[nodiscard]] Result<JwtClaims> VerifyJwtSignature(std::string_view text);

// The subject of a token ParseJwt accepts, or ("", false) for anything else.
std::pair<std::string, bool> VerifyJwt(std::string_view text, JwtTime now);
std::pair<std::string, bool> VerifyJwt(std::string_view text);

// Calls hook at the start of every token verification (ParseJwt, VerifyJwtSignature,
// VerifyJwt), so that tests can count them; nullptr for none.
void SetVerificationHookForTest(void (*hook)());

}  // namespace serverkit::auth
