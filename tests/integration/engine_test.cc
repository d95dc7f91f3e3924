// The HTTP engine end to end: middleware order, envelope bytes, cross-origin headers,
// redirects, the not-found chain, failure recovery, limits and TLS. What does not
// depend on the bytes of HTTP/1.1 runs over HTTP/1.1 and over HTTP/2.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/base_response/response.h"
#include "serverkit/json/writer.h"
#include "serverkit/testing/temp_work_dir.h"

namespace {

using mkbtest::FetchOptions;
using mkbtest::Transport;
using serverkit::http::Context;

// The whole body expected of /v1/ok, compared byte for byte, so key order, the empty error string
// and the null data are part of what is checked.
constexpr std::string_view kSuccess = R"({"code":0,"message":"Success","error":"","data":null})";

using mkbtest::Gate;

// The /v1/slow handler reads this pointer when a request runs, not when the route is installed. It
// must point to a live Gate before such a request arrives and until the server that may run the
// handler is gone.
Gate* gate = nullptr;

// Larger than one TLS record, with a byte pattern that shows a lost or moved piece.
std::string largeBody() {
  std::string s;
  // Builds "0,1,2,..." and tests the size before each number, so the text ends on a whole entry
  // slightly past the limit: 48890 bytes up to 9999, then 8519 entries of 6 bytes, 100004 in
  // total. A TLS record carries at most 16384 bytes of content, so this needs at least seven.
  for (int i = 0; s.size() < 100000; ++i) s.append(std::to_string(i)).push_back(',');
  return s;
}

// Shared by the fixtures, the TLS test and the proxy test. Expected bodies and redirect targets
// further down depend on these paths and on which methods are registered for them.
void installRoutes(serverkit::http::Engine& e) {
  namespace br = serverkit::base_response;
  auto v1 = e.Group("/v1");
  v1.GET("/ok", [](Context& c) { c.JSON(200, br::NewResponse(br::SUCCESS).ToJson()); });
  v1.POST("/post", [](Context& c) {
    std::string payload;
    serverkit::json::AppendString(payload, "<" + c.Req().body + ">");
    c.JSON(200, br::NewDataResponse(br::SUCCESS, payload).ToJson());
  });
  auto admin = v1.Group("/admin");
  // The guard answers by itself and aborts the chain, so the handler of /x does not run. Without
  // Abort the 200 answer below would follow the 401.
  admin.Use([](Context& c) {
    c.JSON(401, br::NewResponse(br::Unauthorized).ToJson());
    c.Abort();
  });
  admin.POST("/x", [](Context& c) { c.JSON(200, "{}"); });
  // Throws out of the handler on purpose; the word "boom" is what the recovery test looks for in
  // the report.
  v1.GET("/panic", [](Context&) -> void { throw std::runtime_error("boom"); });
  v1.GET("/large", [](Context& c) { c.Data(200, "text/plain", largeBody()); });
  v1.GET("/slow", [](Context& c) {
    // Blocks the handler until a test, or TearDown, opens the gate.
    gate->Wait();
    c.JSON(200, "{}");
  });
  // Echoes the wildcard tail with its leading slash: /v1/web/a/b.js gives "/a/b.js". Tests use
  // that to tell an answer of this route from one of the not-found handler.
  auto tail = [](Context& c) { c.Data(200, "text/plain", std::string(c.Param("filepath"))); };
  v1.GET("/web/*filepath", tail);
  // HEAD needs its own registration, since a GET route does not answer it: the redirect cases
  // expect 404 for HEAD on /v1/ok/.
  v1.HEAD("/web/*filepath", tail);
  marrow::routes::webRoutesV1(e, v1);
}

// Gives each test a fresh server, gate and working directory. Tests declared on this class
// directly run over HTTP/1.1 alone; EngineTest inherits the same setup and swaps the transport.
class EngineHttp1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = std::make_unique<Gate>();
    // The gate is published before the server starts, so no handler can see a null or stale
    // pointer.
    gate = gate_.get();
    server_ = std::make_unique<mkbtest::TestServer>(installRoutes, transport());
  }
  void TearDown() override {
    // Opening the gate first frees a handler still blocked in /v1/slow, for instance after a
    // failed check, so that shutting down the server does not have to wait on it. The gate object
    // itself must outlive the server, whose handlers use it.
    gate_->Open();
    server_.reset();
  }
  // SetUp calls this rather than the constructor, because a virtual call made while the base is
  // being constructed would not reach the override in EngineTest.
  virtual Transport transport() const { return Transport::kHttp1; }
  mkbtest::HttpResult Fetch(std::string_view path, FetchOptions o = {}) {
    return server_->Fetch(path, std::move(o));
  }

  // Members are destroyed in reverse order, so the directory outlives both the gate and the
  // server.
  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

// Combines the fixture with a test parameter, so each TEST_P body below runs once per transport
// listed at the instantiation.
class EngineTest : public EngineHttp1Test, public ::testing::WithParamInterface<Transport> {
 protected:
  Transport transport() const override { return GetParam(); }
};

// Pass the Origin value the request carried, or an empty string if it carried none. The other four
// headers are expected either way.
void expectCors(const mkbtest::HttpResult& r, std::string_view origin) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
            "Content-Type,AccessToken,X-CSRF-Token,Authorization,Token");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Expose-Headers"),
            "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
            "Content-Type");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  if (origin.empty()) {
    // Without an Origin the header has to be absent; HasHeader also catches one that is present
    // with an empty value.
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
  } else {
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), origin);
  }
}

TEST_P(EngineTest, EnvelopeBytesAndCorsOnEveryAnswerKind) {
  auto ok = Fetch("/v1/ok", {.headers = {"Origin: http://example.test"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kSuccess);
  EXPECT_EQ(ok.Header("Content-Type"), "application/json; charset=utf-8");
  expectCors(ok, "http://example.test");

  // The same route without an Origin header, which is the case where no Allow-Origin may appear.
  auto plain = Fetch("/v1/ok");
  expectCors(plain, "");

  // Escaping in payloads: "<" arrives as \u003c.
  auto echo = Fetch("/v1/post", {.method = "POST", .body = "a&b"});
  EXPECT_EQ(echo.body,
            R"({"code":0,"message":"Success","error":"","data":"\u003ca\u0026b\u003e"})");

  auto refused = Fetch("/v1/admin/x", {.method = "POST", .headers = {"Origin: o"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"code":10001,"message":"Unauthorized","error":"","data":null})");
  // The guard aborted the chain, yet the cross-origin headers are there, so they must have been
  // set before the guard ran.
  expectCors(refused, "o");

  auto missing = Fetch("/v1/unknown", {.headers = {"Origin: o"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Not Found"})");
  EXPECT_EQ(missing.Header("Content-Type"), "application/json; charset=utf-8");
  expectCors(missing, "o");
}

TEST_P(EngineTest, OptionsIsAnsweredBeforeGuardsAndRoutes) {
  // One ordinary route, one behind the 401 guard, one path without a route and the root, which the
  // not-found chain would otherwise answer. Each has to give the same empty 204.
  for (std::string path : {"/v1/ok", "/v1/admin/x", "/nowhere", "/"}) {
    auto r = Fetch(path, {.method = "OPTIONS", .headers = {"Origin: http://a.test"}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "") << path;
    expectCors(r, "http://a.test");
  }
}

TEST_P(EngineTest, NotFoundChain) {
  // A route of another method is no match: no 405, the not-found handler answers.
  auto wrong_method = Fetch("/v1/post");
  EXPECT_EQ(wrong_method.status, 404);
  EXPECT_EQ(wrong_method.body, R"({"error":"Not Found"})");

  // No route is installed here for "/", so this answer comes from the not-found chain, which has
  // to give 200 for HEAD as well as GET and POST.
  for (std::string method : {"GET", "POST", "HEAD"}) {
    auto root = Fetch("/", {.method = method});
    EXPECT_EQ(root.status, 200) << method;
    EXPECT_EQ(root.Header("Content-Type"), "text/html; charset=utf-8");
    if (method != "HEAD") {
      EXPECT_NE(root.body.find("<title>Redirecting...</title>"), std::string::npos);
      EXPECT_NE(root.body.find("Redirecting... Please enable JavaScript."), std::string::npos);
    }
  }
}

TEST_P(EngineTest, TrailingSlashRedirects) {
  // A redirect needs a route of the same method on the other spelling: /v1/ok/ loses its slash,
  // while /v1/web gains one because the wildcard starts after it. GET gets 301; other methods get
  // 307, which tells the client to repeat the same method and body.
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    long status;
    // Empty when no Location is expected. In the prefix cases the prefix is normalised first
    // ("/api/../base/" becomes "/base") and then loses characters such as the dot, so
    // "//evil.example/x" ends as the local path "/evilexample/x" and not as another host.
    std::string location;
  } cases[] = {
      {"GET", "/v1/ok/", {}, 301, "/v1/ok"},
      {"GET", "/v1/ok/?a=1&b=%20", {}, 301, "/v1/ok?a=1&b=%20"},
      {"POST", "/v1/post/", {}, 307, "/v1/post"},
      {"HEAD", "/v1/ok/", {}, 404, ""},  // no HEAD route: no redirect either
      {"GET", "/v1/web", {}, 301, "/v1/web/"},
      {"HEAD", "/v1/web", {}, 307, "/v1/web/"},
      {"GET", "/v1/ok/", {"X-Forwarded-Prefix: /api/../base/"}, 301, "/base//v1/ok"},
      {"GET", "/v1/ok/", {"X-Forwarded-Prefix: //evil.example/x"}, 301, "/evilexample/x//v1/ok"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.path, {.method = c.method, .headers = c.headers});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.Header("Location"), c.location) << c.method << " " << c.path;
    if (c.status == 301 || c.status == 307) {
      // Redirects come before any middleware.
      EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Methods"));
    }
  }
  // A path below the wildcard is served directly, and its tail keeps the leading slash.
  auto tail = Fetch("/v1/web/a/b.js");
  EXPECT_EQ(tail.body, "/a/b.js");
}

TEST_P(EngineTest, RecoveryAnswers500AndKeepsServing) {
  // The report goes to standard error; capture it to check the token is masked.
  fflush(stderr);
  // Keeps a copy of the real standard error so it can be put back. The server runs in this
  // process, so redirecting the descriptor catches its report too.
  const int saved = dup(STDERR_FILENO);
  const std::string log_path = dir_.Path().string() + "/stderr.txt";
  const int fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  // The token and the Origin serve two checks: the first must not show up in the report, the
  // second must still be reflected in the 500 answer.
  auto r = Fetch("/v1/panic", {.headers = {"Authorization: Bearer secret-token", "Origin: o"}});
  // Restored before any check, so failure messages go to the real standard error. This relies on
  // the report having been written by the time the answer arrives.
  dup2(saved, STDERR_FILENO);
  ::close(fd);
  ::close(saved);

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // Headers set by middleware before the throw survive into the recovered answer.
  expectCors(r, "o");
  std::ifstream in(log_path);
  std::stringstream report;
  report << in.rdbuf();
  EXPECT_NE(report.str().find("boom"), std::string::npos);
  // The report names the protocol as "HTTP/2.0" over HTTP/2, although the rest of the line keeps
  // the HTTP/1.1 layout.
  const std::string request_line =
      GetParam() == Transport::kHttp2 ? "GET /v1/panic HTTP/2.0\r\n" : "GET /v1/panic HTTP/1.1\r\n";
  EXPECT_NE(report.str().find(request_line), std::string::npos) << report.str();
  // Both halves matter: the header name stays in the report with a star for its value, and the
  // token itself appears nowhere in it.
  EXPECT_NE(report.str().find("Authorization: *"), std::string::npos);
  EXPECT_EQ(report.str().find("secret-token"), std::string::npos);

  // The same server has to answer normally after the exception.
  EXPECT_EQ(Fetch("/v1/ok").body, kSuccess);
}

TEST_P(EngineTest, BlockingHandlerDoesNotStallOthers) {
  // The async launch policy forces a separate thread. A deferred call would not send the request
  // until get(), and nothing would be held meanwhile.
  auto slow = std::async(std::launch::async, [&] { return Fetch("/v1/slow"); });
  // While /v1/slow is held, other requests on other connections are served.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch("/v1/ok").status, 200);
  // A zero wait just polls: the slow request must still be pending after the twenty answers, which
  // shows they did not have to wait for it.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Has to come before get(), which would otherwise wait for a handler that is still blocked on
  // the gate.
  gate_->Open();
  EXPECT_EQ(slow.get().status, 200);
}

// Methods are case-sensitive: "get" is a method of its own, which no route takes, and
// nothing treats it as GET.
TEST_P(EngineTest, LowerCaseMethodsAreOtherMethods) {
  // Relative to the current directory, and written after SetUp has started the server, so the file
  // has to be found at request time.
  std::filesystem::create_directories("assets/web/v1");
  std::ofstream("assets/web/v1/app.js") << "let app;\n";
  for (std::string path : {"/v1/ok", "/v1/ok/"}) {
    auto r = Fetch(path, {.method = "get"});
    EXPECT_EQ(r.status, 404) << path;  // neither the route nor its redirect
    EXPECT_EQ(r.body, R"({"error":"Not Found"})") << path;
    EXPECT_FALSE(r.HasHeader("Location")) << path;
  }
  // Not a preflight either: the not-found answer, with the cross-origin headers.
  auto options = Fetch("/v1/ok", {.method = "options"});
  EXPECT_EQ(options.status, 404);
  expectCors(options, "");
  // Below /v1/web the GET and HEAD routes answer the path they were given; other
  // methods reach the not-found handler, which serves the front-end's file whatever
  // the method. "head" is one of those, so it gets the body too.
  for (std::string method : {"get", "head"}) {
    auto r = Fetch("/v1/web/app.js", {.method = method});
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "let app;\n") << method;
  }
  // The contrast to "head": upper case matches the HEAD route, whose body would be the 7-byte
  // tail, whereas the file has 9 bytes. The length therefore tells which of the two answered.
  auto head = Fetch("/v1/web/app.js", {.method = "HEAD"});
  EXPECT_EQ(head.Header("Content-Length"), "7");  // "/app.js", from the HEAD route
  EXPECT_EQ(head.body, "");
}

// Stop refuses further connections and ends open ones (idle, halfway through a head,
// or halfway through a TLS handshake) before it returns.
TEST_P(EngineTest, StopClosesThePortAndOpenConnections) {
  // Read while the server is running, because it is needed again after Stop.
  const uint16_t port = server_->Port();
  std::vector<int> open;
  // The first and third connections stay silent and the second gets half a request head. On the
  // TLS transport no handshake has been completed on these sockets.
  for (int i = 0; i < 3; ++i) open.push_back(mkbtest::ConnectLoopback(port));
  const std::string partial = "GET /v1/ok HTTP/1.1\r\nHo";
  ::send(open[1], partial.data(), partial.size(), MSG_NOSIGNAL);
  // A complete request must still be answered while the three unfinished connections are open.
  ASSERT_EQ(Fetch("/v1/ok").status, 200);

  // Stop runs on another thread so that the wait below can report one that hangs instead of
  // blocking silently.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "Stop did not return";
  // The port was accepting connections a moment ago; -1 shows that a new one now fails.
  EXPECT_EQ(mkbtest::ConnectLoopback(port), -1);
  for (const int fd : open) {
    // Each old connection must be closed from the server's side, within five seconds, before the
    // test closes its own end.
    EXPECT_TRUE(mkbtest::AwaitPeerClose(fd, std::chrono::seconds(5)));
    ::close(fd);
  }
}

TEST_F(EngineHttp1Test, MalformedRequestsGetAClearAnswerAndAClose) {
  struct Case {
    // status_line is compared as a prefix, so "HTTP/1.1 4" accepts any 4xx status. The "body too
    // large" case sends no body: the declared length alone has to bring the 413.
    std::string name, bytes, status_line;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /v1/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"no host", "GET /v1/ok HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"huge header",
       "GET /v1/ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"body too large",
       "POST /v1/post HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n", "HTTP/1.1 413"},
      {"bad chunk", "POST /v1/post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      // Plain connections speak HTTP/1.1 only: HTTP/2 is for TLS, chosen by ALPN.
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 4"},
  };
  for (const auto& c : cases) {
    // Raw bytes are needed here, since an HTTP client library would not send requests this broken.
    const std::string reply = mkbtest::RawExchange(server_->Port(), c.bytes);
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << reply;
  }
  // Still serving.
  EXPECT_EQ(Fetch("/v1/ok").status, 200);
}

// A head whose body's end is in doubt is answered and ends its connection: nothing
// sent after it (here a request pipelined behind it, or smuggled in its body) is
// served.
TEST_F(EngineHttp1Test, FramingErrorsAreAnsweredAndCloseTheConnection) {
  // Deliberately lacks the blank line that ends a head, so each case can append its own framing
  // fields and then finish it.
  const std::string post = "POST /v1/post HTTP/1.1\r\nHost: x\r\n";
  // A complete chunked body: one chunk of 5 bytes, "hello", then the zero chunk that ends it.
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  // Its route would echo "/next", so a pipelined request that was served after all leaves a
  // visible trace in the reply.
  const std::string next = "GET /v1/web/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, head, body, status_line;
  } cases[] = {
      {"unknown coding and a length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n", "",
       "HTTP/1.1 501 Not Implemented"},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", "", "HTTP/1.1 501"},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", chunk,
       "HTTP/1.1 501"},
      {"a coding before chunked, in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       "HTTP/1.1 501"},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n", chunk,
       "HTTP/1.1 400"},
      {"chunked not last, in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", chunk,
       "HTTP/1.1 400"},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", chunk,
       "HTTP/1.1 400"},
      {"chunked twice, in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       "HTTP/1.1 400"},
      {"an empty coding", post + "Transfer-Encoding: , chunked\r\n\r\n", chunk, "HTTP/1.1 400"},
      {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       chunk, "HTTP/1.1 400"},
      {"a length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk, "HTTP/1.1 400"},
      // The parser refuses any coding after a length before the checks see the head.
      {"a length and an unknown coding",
       post + "Content-Length: 0\r\nTransfer-Encoding: xchunked\r\n\r\n", "", "HTTP/1.1 400"},
      {"chunked on HTTP/1.0",
       "POST /v1/post HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       "HTTP/1.0 400"},
      {"two Host fields", "GET /v1/ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "", "HTTP/1.1 400"},
      {"no Host", "GET /v1/ok HTTP/1.1\r\n\r\n", "", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    // The follow-up request is sent in the same bytes, right behind the doubtful body, and must
    // not be answered.
    const std::string reply = mkbtest::RawExchange(server_->Port(), c.head + c.body + next);
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    // The search starts at 1 to skip the reply's own status line at 0; any further "HTTP/1." would
    // be the start of a second answer.
    EXPECT_EQ(reply.find("HTTP/1.", 1), std::string::npos) << c.name << ": " << reply;
  }
  // The same pipeline behind a well-framed body is served in full.
  const std::string good = mkbtest::RawExchange(
      server_->Port(), post + "Transfer-Encoding: chunked\r\n\r\n" + chunk + next);
  EXPECT_EQ(good.substr(0, 12), "HTTP/1.1 200") << good;
  EXPECT_NE(good.find(R"("data":"\u003chello\u003e")"), std::string::npos) << good;
  EXPECT_NE(good.find("/next"), std::string::npos) << good;
}

// The redirect's HTML body carries the target, raw query bytes included, as text;
// the Location header carries it as it is.
TEST_F(EngineHttp1Test, RedirectBodyEscapesTheTarget) {
  // Sent raw so that the quotes, angle brackets and ampersand in the query reach the server
  // unencoded.
  const std::string reply = mkbtest::RawExchange(
      server_->Port(),
      "GET /v1/ok/?a=\"><script>x</script>'& HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 301") << reply;
  EXPECT_NE(reply.find("\r\nLocation: /v1/ok?a=\"><script>x</script>'&\r\n"), std::string::npos)
      << reply;
  // Skips the 4 bytes of the blank line, leaving the body alone for an exact comparison.
  const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            "<a href=\"/v1/ok?a=&#34;&gt;&lt;script&gt;x&lt;/script&gt;&#39;&amp;\">Moved "
            "Permanently</a>.\n\n");
}

TEST_F(EngineHttp1Test, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string one = "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n";
  // The three requests are sent together. The last one asks for the connection to close, which
  // marks the end of the reply.
  const std::string reply = mkbtest::RawExchange(
      server_->Port(), one + one + "GET /v1/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  // Stepping one past each match keeps the search from finding the same status line again.
  for (size_t pos = 0; (pos = reply.find("HTTP/1.1 200", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 3u);
}

// Without an instantiation the TEST_P bodies would not run. The transport name becomes part of the
// test name, so it has to be made of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Protocols, EngineTest,
                         ::testing::Values(Transport::kHttp1, Transport::kHttp2),
                         [](const auto& info) { return mkbtest::TransportName(info.param); });

TEST(EngineTls, ServesHttpsWithACertificateMadeAtTestTime) {
  serverkit::testing::TempWorkDir dir;
  auto cert = mkbtest::MakeCert(dir.Path().string());
  // Declared before the server, so it is destroyed after it and outlives the handlers.
  Gate g;
  gate = &g;
  mkbtest::TestServer server(installRoutes, {}, cert);
  // One server on one port serves both versions; the client's offer in the TLS handshake decides
  // which is used.
  for (bool http2 : {false, true}) {
    auto r = mkbtest::Fetch(server.Url("/v1/ok"), {.ca_file = cert.cert_path, .http2 = http2});
    // Checked first because a failed handshake or certificate check leaves no meaningful answer to
    // compare.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.http_version, http2 ? "2" : "1.1");
    EXPECT_EQ(r.body, kSuccess);
    auto large =
        mkbtest::Fetch(server.Url("/v1/large"), {.ca_file = cert.cert_path, .http2 = http2});
    EXPECT_EQ(large.error, "");
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two bodies of 100 kB.
    EXPECT_TRUE(large.body == largeBody()) << large.body.size() << " bytes";
    // The not-found chain carries the HTTPS check and still answers.
    auto missing =
        mkbtest::Fetch(server.Url("/v1/nothing"), {.ca_file = cert.cert_path, .http2 = http2});
    EXPECT_EQ(missing.status, 404);
  }
  // Plain HTTP on the TLS port is not served.
  const std::string reply =
      mkbtest::RawExchange(server.Port(), "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n");
  // Looks for the absence of a 200 and leaves open whether the server answers with an error or
  // just closes.
  EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos);
}

TEST(EngineProxies, MalformedTrustedProxyIsRefused) {
  // An empty entry, a bad address and a prefix length above the 32 bits of IPv4 each have their
  // own exact message, which ends with the entry as given.
  for (const auto& [entry, text] : std::vector<std::pair<std::string, std::string>>{
           {"", "Wrong TrustedProxies, invalid IP address: "},
           {"10.0.0.x", "Wrong TrustedProxies, invalid IP address: 10.0.0.x"},
           {"10.0.0.0/33", "Wrong TrustedProxies, invalid CIDR address: 10.0.0.0/33"}}) {
    // The faulty entry comes second, after a valid address, so the check must go through the list
    // and not stop at the first item.
    auto engine = serverkit::routes::NewRouter({"127.0.0.1", entry}, false, "0", installRoutes);
    // Fatal, because error() is read next and makes sense only when the result holds one.
    ASSERT_FALSE(engine) << entry;
    EXPECT_EQ(engine.error().Text(), text);
  }
  // The forms that must be accepted: a plain IPv4 address, an IPv6 address and a CIDR range.
  EXPECT_TRUE(serverkit::routes::NewRouter({"10.0.0.1", "::1", "192.168.0.0/16"}, false, "0",
                                           installRoutes));
}

}  // namespace
