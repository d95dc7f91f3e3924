/*
 * Builds the route table and resolves requests against it. A group's Handle flattens global
 * middleware, group middleware and the handler into one chain and passes it to AddRoute, so
 * nothing is assembled at lookup. Lookup tries exact routes, then wildcards, then the same path
 * with its trailing slash toggled. Chains are copied at registration, so middleware has to be
 * added before the routes that should carry it; the not-found chain is instead rebuilt on each
 * change.
 */
#include "serverkit/http/router.h"

#include <algorithm>

#include <fmt/format.h>

#include "serverkit/file/file.h"
#include "serverkit/log/log.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

// An empty relative path returns base as it is, with no slash added. Only one slash at the seam is
// dropped, so doubled slashes elsewhere in either part stay.
std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/' && relative.front() == '/') out.pop_back();
  if ((out.empty() || out.back() != '/') && relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

// Keeps letters, digits, "/" and "-" of a forwarded prefix, with runs of "/" folded.
std::string safePrefix(std::string_view raw) {
  const std::string cleaned = file::CleanPath(raw);
  if (cleaned == ".") return {};
  std::string out;
  for (char c : cleaned) {
    if (!utils::IsAsciiAlnum(c) && c != '/' && c != '-') continue;
    // Dropping a character can bring two slashes together: "/a/_/b" loses the "_" and would leave
    // "/a//b" without this fold.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain handlers) const {
  HandlersChain combined = handlers_;
  for (auto& h : handlers) combined.push_back(std::move(h));
  // The child holds copies of the handlers and admission checks, so a later Use or Guard on either
  // group does not reach the other. Only the engine is shared, by raw pointer, so it must outlive
  // its groups.
  return RouterGroup(engine_, joinPaths(base_, relative), std::move(combined), admission_);
}

RouterGroup& RouterGroup::Use(Handler middleware) {
  handlers_.push_back(std::move(middleware));
  return *this;
}

RouterGroup& RouterGroup::Guard(Handler guard, Admission admits) {
  handlers_.push_back(std::move(guard));
  admission_.push_back(std::move(admits));
  return *this;
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler handler,
                         RouteOptions options) {
  // Global middleware is read here and not when the group is made, so middleware added to the
  // engine in between still reaches this route, ahead of the group's own.
  HandlersChain chain = engine_->GlobalMiddleware();
  chain.insert(chain.end(), handlers_.begin(), handlers_.end());
  chain.push_back(std::move(handler));
  engine_->AddRoute(std::string(method), joinPaths(base_, relative), std::move(chain), options,
                    admission_);
}

Engine::Engine() { rebuildNotFound(); }

void Engine::Use(Handler middleware) {
  global_.push_back(std::move(middleware));
  rebuildNotFound();
}

void Engine::NoRoute(HandlersChain handlers) {
  no_route_ = std::move(handlers);
  rebuildNotFound();
}

// Starts again from both parts, so Use and NoRoute may be called in either order and a second
// NoRoute replaces the first.
void Engine::rebuildNotFound() {
  no_route_chain_ = global_;
  no_route_chain_.insert(no_route_chain_.end(), no_route_.begin(), no_route_.end());
}

RouterGroup Engine::Group(std::string_view relative, HandlersChain handlers) {
  return RouterGroup(this, joinPaths("/", relative), std::move(handlers));
}

void Engine::AddRoute(std::string method, std::string path, HandlersChain chain,
                      RouteOptions options, std::vector<Admission> admission) {
  auto route = std::make_unique<Route>();
  route->method = std::move(method);
  const auto star = path.rfind("/*");
  if (star != std::string::npos && path.find('/', star + 1) == std::string::npos) {
    route->wildcard = true;
    route->param_name = path.substr(star + 2);
    path.resize(star + 1);  // keep the "/"
  }
  route->path = std::move(path);
  route->chain = std::move(chain);
  route->options = options;
  route->admission = std::move(admission);
  max_body_limit_ = std::max(max_body_limit_, options.body_limit);
  if (print_routes_) {
    log::WriteStdout(fmt::format("[MKB-debug] {:<7} {:<25} --> {} handlers\n", route->method,
                                 route->path + (route->wildcard ? "*" + route->param_name : ""),
                                 route->chain.size()));
  }
  if (route->wildcard) {
    wildcards_.push_back(route.get());
  } else {
    // Registering the same method and path again replaces the earlier entry here, whereas among
    // equal wildcards the first one wins.
    exact_[route->method][route->path] = route.get();
  }
  // Moving the unique_ptr leaves the Route where it is, so the raw pointers stored above stay
  // valid, also when routes_ grows.
  routes_.push_back(std::move(route));
}

const Route* Engine::find(std::string_view method, std::string_view path,
                          std::string* param) const {
  if (auto m = exact_.find(method); m != exact_.end()) {
    if (auto it = m->second.find(path); it != m->second.end()) return it->second;
  }
  for (const Route* r : wildcards_) {
    if (r->method == method && path.size() >= r->path.size() &&
        path.compare(0, r->path.size(), r->path) == 0) {
      // The stored prefix ends in "/", and starting one character early keeps that slash:
      // "/v1/web/" has 8 characters, so "/v1/web/a" gives "/a" from position 7.
      if (param != nullptr) *param = std::string(path.substr(r->path.size() - 1));
      return r;
    }
  }
  return nullptr;
}

Match Engine::Lookup(std::string_view method, std::string_view path) const {
  Match m;
  if (const Route* r = find(method, path, &m.param)) {
    m.kind = Match::kRoute;
    m.route = r;
    return m;
  }
  if (path != "/" && !path.empty()) {
    std::string alt;
    if (path.back() == '/') {
      alt = std::string(path.substr(0, path.size() - 1));
    } else {
      alt = std::string(path) + "/";
    }
    // Only the existence of the other form matters, so no parameter is asked for and m.route stays
    // null; callers must check kind before using route.
    if (!alt.empty() && find(method, alt, nullptr) != nullptr) m.kind = Match::kRedirect;
  }
  return m;
}

std::string Engine::RedirectTarget(const Request& req) const {
  std::string p = req.path;
  std::string_view forwarded = req.headers.Get("X-Forwarded-Prefix");
  if (!forwarded.empty()) {
    const std::string prefix = safePrefix(forwarded);
    if (!prefix.empty()) p = prefix + "/" + p;
  }
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  } else {
    p.push_back('/');
  }
  // Added after the toggle, so that the slash changes at the end of the path and not at the end of
  // the query.
  if (!req.raw_query.empty()) p.append("?").append(req.raw_query);
  return p;
}

}  // namespace serverkit::http
