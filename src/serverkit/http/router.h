#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "serverkit/http/client_ip.h"
#include "serverkit/http/context.h"

namespace serverkit::http {

// How the engine runs a route.
struct RouteOptions {
  // Handlers that may block (disk, locks, outgoing requests) run on the worker pool;
  // the rest run on the connection's I/O thread.
  bool blocking = true;
  // Largest request body read into memory for this route; larger ones get 413.
  uint64_t body_limit = 8u << 20;
  // The body is a multipart form, parsed while it arrives into Request::form (file
  // parts past 32 MiB in memory go to temporary files, removed with the form) and
  // never kept whole; body_limit then bounds the whole form.
  bool multipart = false;
};

// A cheap check the engine makes on the I/O thread once a request's header is in.
// A request it refuses never has its body read: the route's chain runs at once,
// without the body, where the guard that the check mirrors answers the refusal, and
// the connection closes afterwards.
using Admission = std::function<bool(const Request&)>;

struct Route {
  std::string method;
  std::string path;  // full path; a wildcard route ends in "/*name"
  bool wildcard = false;
  std::string param_name;  // name of the wildcard parameter
  HandlersChain chain;     // global middleware + group middleware + handler
  RouteOptions options;
  std::vector<Admission> admission;  // all must pass before the body is read
};

class Engine;

// A path prefix with its own middleware. Routes registered on a group carry the
// middleware the group had when they were registered.
class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers,
              std::vector<Admission> admission = {})
      : engine_(engine),
        base_(std::move(base)),
        handlers_(std::move(handlers)),
        admission_(std::move(admission)) {}

  RouterGroup Group(std::string_view relative, HandlersChain handlers = {}) const;
  RouterGroup& Use(Handler middleware);
  // Use(guard), and admits is checked before the body of the group's requests is read.
  // admits must refuse exactly what guard refuses.
  RouterGroup& Guard(Handler guard, Admission admits);

  void Handle(std::string_view method, std::string_view relative, Handler handler,
              RouteOptions options = {});
  void GET(std::string_view relative, Handler h, RouteOptions o = {}) {
    Handle("GET", relative, std::move(h), o);
  }
  void POST(std::string_view relative, Handler h, RouteOptions o = {}) {
    Handle("POST", relative, std::move(h), o);
  }
  void HEAD(std::string_view relative, Handler h, RouteOptions o = {}) {
    Handle("HEAD", relative, std::move(h), o);
  }

 private:
  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
  std::vector<Admission> admission_;
};

// The outcome of looking a request up.
struct Match {
  enum Kind { kRoute, kRedirect, kNotFound } kind = kNotFound;
  const Route* route = nullptr;
  std::string param;  // the wildcard tail for kRoute
};

// The route table, the global middleware and the not-found chain. Complete before the
// listener opens and read-only afterwards, so lookups need no lock.
class Engine {
 public:
  Engine();

  // Appends global middleware. Routes registered later carry it; the not-found chain
  // always carries all of it.
  void Use(Handler middleware);
  void NoRoute(HandlersChain handlers);
  RouterGroup Group(std::string_view relative, HandlersChain handlers = {});
  void AddRoute(std::string method, std::string path, HandlersChain chain, RouteOptions options,
                std::vector<Admission> admission = {});

  Match Lookup(std::string_view method, std::string_view path) const;
  // Where the trailing-slash redirect sends a request.
  std::string RedirectTarget(const Request& req) const;

  const HandlersChain& NotFoundChain() const { return no_route_chain_; }
  // The largest body limit of any route: a declared length above it is refused
  // before the route is looked up.
  uint64_t MaxBodyLimit() const { return max_body_limit_; }
  const HandlersChain& GlobalMiddleware() const { return global_; }

  void SetClientIpResolver(ClientIpResolver resolver) { resolver_ = std::move(resolver); }
  const ClientIpResolver& Resolver() const { return resolver_; }

  // Prints one line per registered route at start-up.
  void SetPrintRoutes(bool on) { print_routes_ = on; }

 private:
  const Route* find(std::string_view method, std::string_view path, std::string* param) const;
  void rebuildNotFound();

  HandlersChain global_;
  HandlersChain no_route_;
  HandlersChain no_route_chain_;
  std::vector<std::unique_ptr<Route>> routes_;
  // Exact routes by method, then path; looked up without building a key.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PathMap = std::unordered_map<std::string, const Route*, StringHash, std::equal_to<>>;
  std::unordered_map<std::string, PathMap, StringHash, std::equal_to<>> exact_;
  std::vector<const Route*> wildcards_;
  ClientIpResolver resolver_;
  bool print_routes_ = false;
  uint64_t max_body_limit_ = 0;
};

}  // namespace serverkit::http
