#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "serverkit/auth/claims.h"

namespace serverkit::auth {

// The administrator mark: the first kMarkRandom characters of an administrator
// token's "rand" are random, the rest are derived from them and the other claims.
inline constexpr size_t kMarkRandom = 15;
inline constexpr size_t kMarkLength = kRandLength - kMarkRandom;

// The kMarkLength characters that follow random_part in the "rand" of an
// administrator token with claims c; empty when the MAC cannot be computed.
std::string AdminMark(const JwtClaims& c, std::string_view random_part);

}  // namespace serverkit::auth
