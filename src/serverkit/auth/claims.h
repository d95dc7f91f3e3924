#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "serverkit/auth/jwt.h"
#include "serverkit/error/error.h"

// The claim set of a token and its JSON, as the token code reads and writes them.
namespace serverkit::auth {

// "rand" is kRandLength characters of kRandAlphabet.
inline constexpr std::string_view kRandAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kRandLength = 31;

// length characters drawn from the system's secure random source, each character of
// kRandAlphabet equally likely. Fails only when that source does.
[[nodiscard]] Result<std::string> RandomText(size_t length = kRandLength);

// The claims as JSON, in the order uuid, nbf, iat, exp, rand, instants in RFC 3339.
std::string ClaimsJson(const JwtClaims& c);
// The header as JSON, members in key order: {"alg":"HS256","typ":"JWT"} for a fresh
// token.
std::string HeaderJson(const boost::json::object& header);
// The claims of a token's JSON. Absent claims keep their defaults; a claim of the
// wrong type, or an instant that is not RFC 3339, is an error.
[[nodiscard]] Result<JwtClaims> DecodeClaims(std::string_view json);

}  // namespace serverkit::auth
