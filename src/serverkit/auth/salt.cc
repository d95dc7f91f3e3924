/*
 * Keeps the salt and its generation in plain globals without a lock; an empty string doubles as
 * the "not set" state, so storing an empty salt leaves the next call free to store.
 */
#include "serverkit/auth/salt.h"

#include "serverkit/log/log.h"

namespace serverkit::auth {

namespace {

std::string jwtSalt;
uint64_t saltGeneration = 1;

}  // namespace

bool SetJwtSalt(std::string_view salt) {
  if (!jwtSalt.empty()) return false;
  MKB_LOG_INFO("SetJwtSalt Success");
  jwtSalt.assign(salt);
  ++saltGeneration;
  return true;
}

const std::string& JwtSalt() { return jwtSalt; }

uint64_t JwtSaltGeneration() { return saltGeneration; }

void ResetJwtSaltForTest() {
  jwtSalt.clear();
  ++saltGeneration;
}

}  // namespace serverkit::auth
