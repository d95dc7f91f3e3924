#pragma once

#include <string>
#include <vector>

// Process-wide server settings. Written only while the command line is processed,
// before the listener opens; read-only afterwards.
namespace serverkit::flags {

extern std::string ServerPort;  // "1423"
extern std::string SslCertPath;
extern std::string SslKeyPath;
extern std::vector<std::string> TrustedProxies;
extern std::string JwtSalt;

}  // namespace serverkit::flags
