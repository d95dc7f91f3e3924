/*
 * Builds the option tables for the server and for the JWT salt, and holds the checks that those
 * options carry. Run, declared in cli.h, writes an option's value to its destination before it
 * calls the check, so a check looks at a setting that is already stored and stops the start by
 * returning a failure. Two checks do more than test: one fills TrustedProxies, the other passes
 * the salt on to the auth code.
 */
#include "serverkit/flags/server_flags.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "serverkit/auth/salt.h"
#include "serverkit/file/file.h"
#include "serverkit/flags/settings.h"
#include "serverkit/http/port.h"
#include "serverkit/log/log.h"

namespace serverkit::flags {

namespace {

constexpr size_t kMinSaltLen = 32;

// The std::get here and in the other checks throws unless the variant holds exactly that type, so
// the default in the table and the check must change together.
Status checkPort(const Value& v) {
  // What the text spells, for the message; 0 when it spells no number.
  const int64_t port = http::PortNumber(std::get<std::string>(v)).value_or(0);
  // Text that gives no number has become 0 by now, so the lower bound refuses it along with a real
  // 0.
  if (port < 1 || port > 65535) {
    return Fail(fmt::format("flag port value {} out of range[0-65535].", port));
  }
  return {};
}

// An empty path means "no TLS"; anything else must name a file we can inspect. Any
// failure to inspect it counts as missing, so the message is the same either way.
bool fileMissing(const std::string& path) {
  if (path.empty()) return false;
  const auto exists = file::FileExists(path);
  return !exists || !*exists;
}

// An empty path passes, so setting SSL_CERT to nothing is the same as leaving it out. Otherwise
// the path passes on existence alone.
Status checkCert(const Value& v) {
  const auto& path = std::get<std::string>(v);
  if (fileMissing(path)) return Fail(fmt::format("SSL cert {} is not exist.", path));
  return {};
}

Status checkKey(const Value& v) {
  const auto& path = std::get<std::string>(v);
  if (fileMissing(path)) return Fail(fmt::format("SSL key {} is not exist.", path));
  return {};
}

// The entries are only stored here; start-up parses them and refuses bad ones.
Status storeTrustedProxies(const Value& v) {
  const auto& proxies = std::get<std::vector<std::string>>(v);
  // Returning early leaves TrustedProxies as it was and logs nothing.
  if (proxies.empty()) return {};
  MKB_LOG_INFO("Trust proxies: [{}].", fmt::join(proxies, " "));
  TrustedProxies = proxies;
  return {};
}

Status checkSalt(const Value& v) {
  const auto& salt = std::get<std::string>(v);
  auth::SetJwtSalt(salt);
  // size() counts bytes, not characters: 16 two-byte letters pass, 31 ASCII letters do not.
  if (salt.size() < kMinSaltLen) {
    return Fail(fmt::format("length of salt should be at least 32 bytes, but got {}", salt.size()));
  }
  return {};
}

}  // namespace

std::vector<Option> ServerFlags() {
  std::vector<Option> options;
  // Designated initializers must follow the order in which Option declares its members. The
  // default is text because ServerPort is a string, and both must have the same type.
  options.push_back({.name = "port",
                     .alias = "p",
                     .env = "SERVER_PORT",
                     .default_value = std::string("1423"),
                     .usage = "Server port",
                     .destination = &ServerPort,
                     .check = checkPort});
  options.push_back({.name = "ssl_cert",
                     .alias = "c",
                     .env = "SSL_CERT",
                     .default_value = std::string(),
                     .usage = "SSL cert path",
                     .destination = &SslCertPath,
                     .check = checkCert});
  options.push_back({.name = "ssl_key",
                     .alias = "k",
                     .env = "SSL_KEY",
                     .default_value = std::string(),
                     .usage = "SSL key path",
                     .destination = &SslKeyPath,
                     .check = checkKey});
  // There is no destination here, so the list reaches TrustedProxies only through the check. The
  // vector default is what makes this option a comma-separated list.
  options.push_back({.name = "trusted_proxies",
                     .env = "TRUSTED_PROXIES",
                     .default_value = std::vector<std::string>(),
                     .usage = "Trusted proxies, example: --trusted_proxies 127.0.0.1,172.0.0.1",
                     .check = storeTrustedProxies});
  return options;
}

std::vector<Option> AuthFlags() {
  std::vector<Option> options;
  options.push_back({.name = "jwt_salt",
                     .env = "JWT_SALT",
                     .default_value = std::string(),
                     .required = true,
                     .usage = "JWT salt, a random string which at least 32 bytes",
                     .destination = &JwtSalt,
                     .check = checkSalt});
  return options;
}

}  // namespace serverkit::flags
