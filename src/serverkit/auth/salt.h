#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace serverkit::auth {

// Sets the process-wide salt that signs and verifies tokens. Only the first non-empty
// salt is taken: once one is stored, later calls change nothing and return false.
// Called while options are checked, before any request is served; not thread-safe.
bool SetJwtSalt(std::string_view salt);

// The stored salt, empty until SetJwtSalt took one.
const std::string& JwtSalt();

// Changes whenever the stored salt may have (SetJwtSalt, ResetJwtSaltForTest); never
// 0. Keys derived from the salt are cached against it rather than against the text.
uint64_t JwtSaltGeneration();

// Clears the salt so that tests can set it again.
void ResetJwtSaltForTest();

}  // namespace serverkit::auth
