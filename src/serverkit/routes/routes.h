#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serverkit/error/error.h"
#include "serverkit/http/router.h"
#include "serverkit/http/server.h"

namespace serverkit::routes {

using RouteInstaller = std::function<void(http::Engine&)>;

// Cross-origin headers on every answer; OPTIONS is answered 204 here and goes no
// further.
http::Handler passCors();

// The HTTPS check of the not-found chain; it adds no headers.
http::Handler tlsHandler(std::string port);

// Builds the engine the way Run serves it: request logger, failure recovery, the
// trusted proxies, passCors, the routes, and tlsHandler when tls is set. A proxy
// entry that does not parse gives "Wrong TrustedProxies, <reason>".
[[nodiscard]] Result<std::shared_ptr<http::Engine>> NewRouter(
    const std::vector<std::string>& trusted_proxies, bool tls, const std::string& port,
    const RouteInstaller& installer);

// Builds the engine and serves on ":" + port, with TLS when both paths are given.
// Never returns: a listener failure ends the process with status 1.
[[noreturn]] void Run(const std::string& port, const std::string& cert_path,
                      const std::string& key_path, const std::vector<std::string>& trusted_proxies,
                      const RouteInstaller& installer);

}  // namespace serverkit::routes
