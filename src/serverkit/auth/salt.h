#pragma once

#include <string>
#include <string_view>

namespace serverkit::auth {

// Sets the process-wide salt that signs and verifies tokens. Only the first non-empty
// salt is taken: once one is stored, later calls change nothing and return false.
// Called while options are checked, before any request is served; not thread-safe.
bool SetJwtSalt(std::string_view salt);

// The stored salt, empty until SetJwtSalt took one.
const std::string& JwtSalt();

// Clears the salt so that tests can set it again.
void ResetJwtSaltForTest();

}  // namespace serverkit::auth
