/*
 * Defines the process-wide settings; the port starts as text, the rest empty.
 */
#include "serverkit/flags/settings.h"

namespace serverkit::flags {

std::string ServerPort = "1423";
std::string SslCertPath;
std::string SslKeyPath;
std::vector<std::string> TrustedProxies;
std::string JwtSalt;

}  // namespace serverkit::flags
