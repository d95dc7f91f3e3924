#pragma once

#include <vector>

#include "serverkit/flags/cli.h"

namespace serverkit::flags {

// port, ssl_cert, ssl_key and trusted_proxies, in this order. They write ServerPort,
// SslCertPath and SslKeyPath; the check of trusted_proxies stores TrustedProxies.
std::vector<Option> ServerFlags();

// jwt_salt, required. It writes JwtSalt, and its check hands the value to
// auth::SetJwtSalt before it tests the length.
std::vector<Option> AuthFlags();

}  // namespace serverkit::flags
