#include "serverkit/http/router.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

// Handlers that leave their name in a shared trace, so that a route's chain can be
// read back in the order it runs.
Handler mark(std::vector<std::string>& trace, std::string name) {
  return [&trace, name = std::move(name)](Context&) { trace.push_back(name); };
}

std::vector<std::string> run(const HandlersChain& chain, std::vector<std::string>& trace) {
  trace.clear();
  Request req;
  Context c(req, chain, nullptr);
  c.Next();
  return trace;
}

// The table the program's own routes resemble: a group with exact routes, a nested
// guarded group, a wildcard mount beside an exact route under the same prefix.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    engine_.Use(mark(trace_, "global"));
    RouterGroup v1 = engine_.Group("/v1");
    v1.GET("/info", mark(trace_, "info"));
    v1.POST("/files/html", mark(trace_, "html"));
    RouterGroup admin = v1.Group("admin", {mark(trace_, "admin-mw")});
    admin.Guard(mark(trace_, "guard"), [](const Request&) { return true; });
    admin.POST("/mkdir", mark(trace_, "mkdir"));
    RouterGroup order = admin.Group("/order/");
    order.POST("increase", mark(trace_, "increase"));
    v1.GET("/web/*filepath", mark(trace_, "web"));
    v1.HEAD("/web/*filepath", mark(trace_, "web-head"));
    v1.GET("/web/exact", mark(trace_, "exact"));
    engine_.NoRoute({mark(trace_, "no-route")});
  }

  Engine engine_;
  std::vector<std::string> trace_;
};

TEST_F(RouterTest, LooksUpExactWildcardRedirectAndNotFound) {
  struct Case {
    std::string_view method, path;
    Match::Kind kind;
    std::string_view handler;  // the last of the chain, for kRoute
    std::string_view param;    // the wildcard tail, for kRoute
  } cases[] = {
      {"GET", "/v1/info", Match::kRoute, "info", ""},
      {"POST", "/v1/files/html", Match::kRoute, "html", ""},
      {"POST", "/v1/admin/mkdir", Match::kRoute, "mkdir", ""},
      {"POST", "/v1/admin/order/increase", Match::kRoute, "increase", ""},
      // The wildcard takes the rest of the path, its leading "/" included.
      {"GET", "/v1/web/", Match::kRoute, "web", "/"},
      {"GET", "/v1/web/a/b.js", Match::kRoute, "web", "/a/b.js"},
      {"HEAD", "/v1/web/a", Match::kRoute, "web-head", "/a"},
      // An exact route wins over a wildcard that also covers it.
      {"GET", "/v1/web/exact", Match::kRoute, "exact", ""},
      // Paths are matched as they are: no case folding, no cleaning.
      {"GET", "/V1/info", Match::kNotFound, "", ""},
      {"GET", "/v1//info", Match::kNotFound, "", ""},
      {"GET", "/v1/./info", Match::kNotFound, "", ""},
      // Another method of a registered path is not found, and not redirected.
      {"POST", "/v1/info", Match::kNotFound, "", ""},
      {"POST", "/v1/info/", Match::kNotFound, "", ""},
      {"PUT", "/v1/web/a", Match::kNotFound, "", ""},
      // Only a trailing slash apart from a route of the same method: redirected.
      {"GET", "/v1/info/", Match::kRedirect, "", ""},
      {"POST", "/v1/admin/mkdir/", Match::kRedirect, "", ""},
      {"GET", "/v1/web", Match::kRedirect, "", ""},  // the wildcard's own root
      {"GET", "/v1/info//", Match::kNotFound, "", ""},
      {"GET", "/v1", Match::kNotFound, "", ""},
      {"GET", "/", Match::kNotFound, "", ""},
      {"GET", "", Match::kNotFound, "", ""},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.method) + " " + std::string(c.path);
    const Match m = engine_.Lookup(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << label;
    if (c.kind != Match::kRoute) {
      EXPECT_EQ(m.route, nullptr) << label;
      continue;
    }
    ASSERT_NE(m.route, nullptr) << label;
    EXPECT_EQ(run(m.route->chain, trace_).back(), c.handler) << label;
    EXPECT_EQ(m.param, c.param) << label;
    EXPECT_EQ(m.route->wildcard, !c.param.empty()) << label;
    EXPECT_EQ(m.route->param_name, c.param.empty() ? "" : "filepath") << label;
  }
}

TEST_F(RouterTest, ChainsCarryGlobalThenGroupMiddlewareThenHandler) {
  using V = std::vector<std::string>;
  EXPECT_EQ(run(engine_.Lookup("GET", "/v1/info").route->chain, trace_), (V{"global", "info"}));
  EXPECT_EQ(run(engine_.Lookup("POST", "/v1/admin/order/increase").route->chain, trace_),
            (V{"global", "admin-mw", "guard", "increase"}));
  EXPECT_EQ(run(engine_.NotFoundChain(), trace_), (V{"global", "no-route"}));

  // The guard's admission check goes with the routes registered on its group after it.
  EXPECT_TRUE(engine_.Lookup("GET", "/v1/info").route->admission.empty());
  EXPECT_EQ(engine_.Lookup("POST", "/v1/admin/mkdir").route->admission.size(), 1u);
  EXPECT_EQ(engine_.Lookup("POST", "/v1/admin/order/increase").route->admission.size(), 1u);
}

TEST(Router, MiddlewareReachesOnlyRoutesRegisteredAfterIt) {
  std::vector<std::string> trace;
  Engine engine;
  RouterGroup g = engine.Group("/g");
  g.GET("/before", mark(trace, "before"));
  g.Use(mark(trace, "group-mw"));
  engine.Use(mark(trace, "late-global"));
  g.GET("/after", mark(trace, "after"));
  // A group made before Use keeps the middleware it had when it was made.
  RouterGroup copy = g.Group("");
  g.Use(mark(trace, "later-group-mw"));
  copy.GET("/copy", mark(trace, "copy"));

  using V = std::vector<std::string>;
  EXPECT_EQ(run(engine.Lookup("GET", "/g/before").route->chain, trace), (V{"before"}));
  EXPECT_EQ(run(engine.Lookup("GET", "/g/after").route->chain, trace),
            (V{"late-global", "group-mw", "after"}));
  EXPECT_EQ(run(engine.Lookup("GET", "/g/copy").route->chain, trace),
            (V{"late-global", "group-mw", "copy"}));
  // The not-found chain always carries all of the global middleware.
  EXPECT_EQ(run(engine.NotFoundChain(), trace), (V{"late-global"}));
}

TEST(Router, AbortEndsTheChainWhereNextRunsTheRestFirst) {
  std::vector<std::string> trace;
  Engine engine;
  engine.Use([&](Context& c) {
    trace.push_back("outer in");
    c.Next();
    trace.push_back("outer out");
  });
  RouterGroup open = engine.Group("/open");
  open.Use(mark(trace, "passes"));  // returns without Next: the chain goes on
  open.GET("/x", mark(trace, "handler"));
  RouterGroup closed = engine.Group("/closed");
  closed.Use([&](Context& c) {
    trace.push_back("refuses");
    c.AbortWithStatus(401);
  });
  closed.GET("/x", mark(trace, "handler"));

  using V = std::vector<std::string>;
  Request req;
  Context passed(req, engine.Lookup("GET", "/open/x").route->chain, nullptr);
  passed.Next();
  EXPECT_EQ(trace, (V{"outer in", "passes", "handler", "outer out"}));
  EXPECT_EQ(passed.Res().status, 200);

  trace.clear();
  Context refused(req, engine.Lookup("GET", "/closed/x").route->chain, nullptr);
  refused.Next();
  EXPECT_EQ(trace, (V{"outer in", "refuses", "outer out"}));
  EXPECT_EQ(refused.Res().status, 401);
}

TEST(Router, GroupPathsJoinWithOneSlash) {
  struct Case {
    std::string_view group, sub, route, want;
  } cases[] = {
      {"/v1", "", "/info", "/v1/info"},
      {"v1", "admin", "mkdir", "/v1/admin/mkdir"},
      {"/v1/", "/admin/", "/mkdir", "/v1/admin/mkdir"},
      {"/v1", "/admin", "", "/v1/admin"},
      {"/v1", "/admin", "/", "/v1/admin/"},
      {"", "", "/", "/"},
  };
  for (const auto& c : cases) {
    Engine engine;
    engine.Group(c.group).Group(c.sub).GET(c.route, [](Context&) {});
    const Match m = engine.Lookup("GET", c.want);
    EXPECT_EQ(m.kind, Match::kRoute) << c.group << " + " << c.sub << " + " << c.route;
  }
}

TEST(Router, BodyLimitIsTheLargestOfAnyRoute) {
  Engine engine;
  EXPECT_EQ(engine.MaxBodyLimit(), 0u);
  RouterGroup g = engine.Group("/");
  g.POST(
      "/small", [](Context&) {}, RouteOptions{.body_limit = 10});
  g.POST(
      "/large", [](Context&) {}, RouteOptions{.body_limit = 5000});
  g.POST(
      "/medium", [](Context&) {}, RouteOptions{.body_limit = 100});
  EXPECT_EQ(engine.MaxBodyLimit(), 5000u);
  EXPECT_EQ(engine.Lookup("POST", "/small").route->options.body_limit, 10u);
}

TEST(Router, RedirectTargetTogglesTheTrailingSlash) {
  struct Case {
    std::string_view path, query, forwarded_prefix, want;
  } cases[] = {
      {"/v1/info/", "", "", "/v1/info"},
      {"/v1/web", "", "", "/v1/web/"},
      {"/v1/info/", "a=1&b", "", "/v1/info?a=1&b"},
      // The prefix is cleaned as a path and keeps only letters, digits, "/" and "-";
      // then come "/" and the corrected path.
      {"/v1/info/", "", "/api", "/api//v1/info"},
      {"/v1/info/", "x=1", "/api/../base/", "/base//v1/info?x=1"},
      {"/v1/info/", "", "//evil.example/x", "/evilexample/x//v1/info"},
      {"/v1/info/", "", "a_b c-d", "abc-d//v1/info"},
      {"/v1/info/", "", "..", "/v1/info"},  // cleans to nothing usable: ignored
      {"/v1/info/", "", ".", "/v1/info"},
      {"/v1/info/", "", "?&#", "/v1/info"},
  };
  Engine engine;
  for (const auto& c : cases) {
    Request req;
    req.path = std::string(c.path);
    req.raw_query = std::string(c.query);
    if (!c.forwarded_prefix.empty()) {
      req.headers.Set("X-Forwarded-Prefix", std::string(c.forwarded_prefix));
    }
    EXPECT_EQ(engine.RedirectTarget(req), c.want) << c.path << " " << c.forwarded_prefix;
  }
}

}  // namespace
}  // namespace serverkit::http
