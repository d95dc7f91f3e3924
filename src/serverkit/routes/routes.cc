/*
 * Assembles the HTTP engine and serves it until the process ends. Run has NewRouter register the
 * shared handlers and the caller's routes, then raises the descriptor limit, starts the server and
 * blocks on it. A bad proxy entry comes back from NewRouter as an error, and Run turns that, a
 * failed start and a stopped server alike into StdFatal. A descriptor limit that cannot be raised
 * is only logged, and the server starts with the old one.
 */
#include "serverkit/routes/routes.h"

#include <sys/resource.h>

#include <cerrno>

#include <fmt/format.h>

#include "serverkit/http/middleware.h"
#include "serverkit/log/log.h"

namespace serverkit::routes {

namespace {

// Every connection holds a descriptor, and the usual soft limit of 1,024 would stop
// the server far below its connection limit: the soft limit goes up to the hard one.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    MKB_LOG_ERROR("getrlimit RLIMIT_NOFILE: {}", ErrnoText(errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  // Kept for the error message, since the next line overwrites the field.
  const rlim_t soft = limit.rlim_cur;
  // A process may raise its soft limit as far as the hard one without privileges: 1,024 under a
  // hard limit of 4,096 becomes 4,096.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    MKB_LOG_ERROR("raising the open file limit from {} to {}: {}", soft, limit.rlim_max,
                  ErrnoText(errno));
  }
}

}  // namespace

http::Handler passCors() {
  return [](http::Context& c) {
    auto& headers = c.Res().headers;
    if (std::string_view origin = c.Req().headers.Get("Origin"); !origin.empty()) {
      headers.Set("Access-Control-Allow-Origin", std::string(origin));
    }
    headers.Set("Access-Control-Allow-Headers",
                "Content-Type,AccessToken,X-CSRF-Token,Authorization,Token");
    headers.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    headers.Set("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                "Content-Type");
    headers.Set("Access-Control-Allow-Credentials", "true");
    // This comes after the headers are set, so the 204 carries them too. It catches every OPTIONS
    // request, not just preflights, so an OPTIONS route behind this handler would not be reached.
    if (c.Req().method == "OPTIONS") {
      c.Res().body.clear();
      c.AbortWithStatus(204);
    }
  };
}

http::Handler tlsHandler(std::string port) {
  // The listener takes only TLS connections once TLS is on, so every request that gets
  // here arrived encrypted and passes unchanged.
  return [port = std::move(port)](http::Context&) {};
}

Result<std::shared_ptr<http::Engine>> NewRouter(const std::vector<std::string>& trusted_proxies,
                                                bool tls, const std::string& port,
                                                const RouteInstaller& installer) {
  auto engine = std::make_shared<http::Engine>();
  engine->Use(http::RequestLogger());
  engine->Use(http::Recovery());
  // With an empty list the engine keeps the resolver it was built with, and Run asks that one
  // whether it trusts every proxy.
  if (!trusted_proxies.empty()) {
    std::vector<http::IpRange> ranges;
    for (const auto& entry : trusted_proxies) {
      auto range = http::ParseTrustedProxy(entry);
      // The first entry that does not parse ends the build: the half-made engine is discarded and
      // the installer has not run yet.
      if (!range) return Fail("Wrong TrustedProxies, " + range.error().Text());
      ranges.push_back(*range);
    }
    engine->SetClientIpResolver(http::ClientIpResolver(std::move(ranges)));
  }
  engine->Use(passCors());
  engine->SetPrintRoutes(true);
  // Called once, before NewRouter returns, so whatever the installer captures by reference need
  // only live that long, unless the handlers it registers use it too.
  installer(*engine);
  engine->SetPrintRoutes(false);
  if (tls) engine->Use(tlsHandler(port));
  return engine;
}

void Run(const std::string& port, const std::string& cert_path, const std::string& key_path,
         const std::vector<std::string>& trusted_proxies, const RouteInstaller& installer) {
  log::WriteStdout("[MKB-debug] Running in \"release\" mode.\n");
  log::WriteStdout("[MKB-debug] Request logger and failure recovery attached.\n");
  // TLS needs both paths; with only one of them the server speaks plain HTTP and neither path
  // reaches the options.
  const bool tls = !cert_path.empty() && !key_path.empty();
  auto engine = NewRouter(trusted_proxies, tls, port, installer);
  // StdFatal does not return, so from here on the result holds an engine and may be dereferenced.
  if (!engine) log::StdFatal(engine.error().Text());
  if ((*engine)->Resolver().TrustsAll()) {
    log::WriteStdout(
        "[MKB-debug] [WARNING] Every proxy is trusted: client addresses are taken from "
        "forwarding headers. Set trusted_proxies to limit that.\n");
  }
  log::StdPrint(tls ? "SSL is enabled." : "SSL is not enabled.");
  // Done before the server starts, so the higher limit is in place when the first connections
  // arrive.
  raiseDescriptorLimit();
  http::ServerOptions options;
  options.port = port;
  if (tls) {
    options.cert_path = cert_path;
    options.key_path = key_path;
  }
  auto server = http::Server::Start(*engine, options);
  if (!server) log::StdFatal(server.error().Text());
  log::WriteStdout(fmt::format("[MKB-debug] Listening and serving {} on :{}\n",
                               tls ? "HTTPS" : "HTTP", (*server)->Port()));
  (*server)->Wait();
  // Run must not return, so even a server that simply ends takes the process down with status 1,
  // after StdFatal has flushed the request log.
  log::StdFatal("server stopped");
}

}  // namespace serverkit::routes
