#include "serverkit/auth/salt.h"

#include "serverkit/log/log.h"

namespace serverkit::auth {

namespace {

std::string jwtSalt;

}  // namespace

bool SetJwtSalt(std::string_view salt) {
  if (!jwtSalt.empty()) return false;
  MKB_LOG_INFO("SetJwtSalt Success");
  jwtSalt.assign(salt);
  return true;
}

const std::string& JwtSalt() { return jwtSalt; }

void ResetJwtSaltForTest() { jwtSalt.clear(); }

}  // namespace serverkit::auth
