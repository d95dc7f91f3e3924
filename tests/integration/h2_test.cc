// What only HTTP/2 has: many streams on one connection, streams answered or reset on
// their own while the connection goes on, the limits a client can push against
// (header lists, bodies, resets), and the connection's own end.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "h2_client.h"
#include "harness.h"
#include "serverkit/http/file_server.h"
#include "serverkit/testing/temp_work_dir.h"

namespace {

using mkbtest::H2RawClient;
using mkbtest::Transport;
using serverkit::http::Context;
using namespace std::chrono_literals;

constexpr size_t kBigSize = 4u << 20;

using mkbtest::Gate;

Gate* gate = nullptr;
std::atomic<int> counted_runs{0};
std::atomic<int> guarded_runs{0};

void installRoutes(serverkit::http::Engine& e) {
  auto v1 = e.Group("/v1");
  v1.GET("/ok", [](Context& c) { c.JSON(200, "{}"); }, {.blocking = false});
  // The protocol and the client's port, which tell connections apart.
  v1.GET("/who",
         [](Context& c) {
           c.Data(200, "text/plain", fmt::format("{} {}", c.Req().version, c.Req().remote_port));
         },
         {.blocking = false});
  // The request as the chain sees it.
  v1.GET("/echo",
         [](Context& c) {
           std::string out = c.Req().method + " " + c.Req().path + "?" + c.Req().raw_query + "\n";
           for (const auto& [k, v] : c.Req().headers.All()) out += k + ": " + v + "\n";
           c.Data(200, "text/plain", std::move(out));
         },
         {.blocking = false});
  v1.HEAD("/echo", [](Context& c) { c.Data(200, "text/plain", "twelve bytes"); });
  v1.GET("/slow", [](Context& c) {
    gate->Wait(10s);
    c.JSON(200, "{}");
  });
  v1.GET("/count", [](Context& c) {
    ++counted_runs;
    c.JSON(200, "{}");
  });
  v1.POST("/small",
          [](Context& c) { c.Data(200, "text/plain", std::to_string(c.Req().body.size())); },
          {.body_limit = 100000});
  v1.GET("/big", [](Context& c) { serverkit::http::ServeFile(c, "big.bin"); });
  v1.POST("/sink",
          [](Context& c) { c.Data(200, "text/plain", std::to_string(c.Req().body.size())); },
          {.body_limit = 32u << 20});
  auto guarded = v1.Group("/guarded");
  guarded.Guard(
      [](Context& c) {
        if (c.Req().headers.Get("X-Pass") != "yes") c.AbortWithStatus(401);
      },
      [](const serverkit::http::Request& r) { return r.headers.Get("X-Pass") == "yes"; });
  guarded.POST("/upload", [](Context& c) {
    ++guarded_runs;
    c.Data(200, "text/plain", std::to_string(c.Req().body.size()));
  });
}

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = std::make_unique<Gate>();
    gate = gate_.get();
    std::string big(kBigSize, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    std::ofstream("big.bin", std::ios::binary) << big;
    server_ = std::make_unique<mkbtest::TestServer>(installRoutes, Transport::kHttp2);
  }
  void TearDown() override {
    gate_->Open();
    server_.reset();
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

// Transfers that libcurl multiplexes over one HTTP/2 connection.
class Multiplexed {
 public:
  struct Transfer {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{curl_easy_init(), &curl_easy_cleanup};
    std::string upload;
    std::string body;
    CURLcode result = CURLE_OK;
    bool done = false;
  };

  explicit Multiplexed(const mkbtest::TestServer& server)
      : server_(server),
        resolve_(
            curl_slist_append(
                nullptr, ("localhost:" + std::to_string(server.Port()) + ":127.0.0.1").c_str()),
            &curl_slist_free_all) {
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  }
  ~Multiplexed() {
    for (auto& t : transfers_) curl_multi_remove_handle(multi_.get(), t->easy.get());
  }

  // A GET, or a POST when a body is given.
  Transfer& Add(std::string_view path, std::string upload = {}) {
    auto& t = *transfers_.emplace_back(std::make_unique<Transfer>());
    CURL* c = t.easy.get();
    const std::string url = server_.Url(path);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_blob ca{const_cast<char*>(server_.CaPem().data()), server_.CaPem().size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_.get());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
          static_cast<std::string*>(user)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t.body);
    curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
    if (!upload.empty()) {
      t.upload = std::move(upload);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.upload.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload.size()));
    }
    curl_multi_add_handle(multi_.get(), c);
    return t;
  }

  // Runs every transfer to its end, for 30 seconds at most; each_done sees each one as
  // it ends.
  void Run(const std::function<void(Transfer&)>& each_done = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int running = 1; running > 0 && std::chrono::steady_clock::now() < deadline;) {
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        t->done = true;
        t->result = m->data.result;
        if (each_done) each_done(*t);
      }
      curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
    }
  }

  // Connections opened for all the transfers together.
  long Connections() const {
    long total = 0;
    for (const auto& t : transfers_) {
      long n = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_NUM_CONNECTS, &n);
      total += n;
    }
    return total;
  }

  static long Status(const Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  const mkbtest::TestServer& server_;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{curl_multi_init(),
                                                               &curl_multi_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

TEST_F(H2Test, StreamsShareOneConnectionAndDoNotWaitForEachOther) {
  constexpr int kQuick = 50;
  Multiplexed m(*server_);
  std::vector<Multiplexed::Transfer*> quick;
  for (int i = 0; i < kQuick; ++i) quick.push_back(&m.Add("/v1/who"));
  auto& slow = m.Add("/v1/slow");  // held at the gate
  int quick_done = 0;
  bool slow_done_last = false;
  m.Run([&](Multiplexed::Transfer& t) {
    if (&t == &slow) {
      slow_done_last = quick_done == kQuick;
      return;
    }
    // Every quick request is answered while the slow one holds its stream open.
    if (++quick_done == kQuick) gate_->Open();
  });
  EXPECT_TRUE(slow_done_last);
  EXPECT_EQ(slow.result, CURLE_OK);
  EXPECT_EQ(Multiplexed::Status(slow), 200);
  std::set<std::string> ports;
  for (const auto* t : quick) {
    EXPECT_EQ(t->result, CURLE_OK);
    EXPECT_EQ(Multiplexed::Status(*t), 200);
    EXPECT_TRUE(t->body.starts_with("20 ")) << t->body;
    ports.insert(t->body);
  }
  // One connection: curl opened one, and the server saw one client port.
  EXPECT_EQ(m.Connections(), 1);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(H2Test, BodiesPastTheConnectionBudgetStillComplete) {
  // Together past what one connection may hold in memory: the younger stream waits
  // for window until the older one is taken, and both complete.
  constexpr size_t kEach = 12u << 20;
  Multiplexed m(*server_);
  auto& first = m.Add("/v1/sink", std::string(kEach, 'a'));
  auto& second = m.Add("/v1/sink", std::string(kEach, 'b'));
  m.Run();
  for (const auto* t : {&first, &second}) {
    EXPECT_EQ(t->result, CURLE_OK);
    EXPECT_EQ(Multiplexed::Status(*t), 200);
    EXPECT_EQ(t->body, std::to_string(kEach));
  }
  EXPECT_EQ(m.Connections(), 1);
}

TEST_F(H2Test, StreamsBecomeRequestsAsOnHttp1) {
  H2RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  const int32_t get = client.Request(
      "GET", "/v1/echo?a=1&b=%20", {{"cookie", "a=1"}, {"x-custom-thing", "v"}, {"cookie", "b=2"}});
  const auto echo = client.Await(get);
  EXPECT_TRUE(echo.ended);
  EXPECT_EQ(echo.Header(":status"), "200");
  EXPECT_EQ(echo.body,
            "GET /v1/echo?a=1&b=%20\nX-Custom-Thing: v\nHost: localhost\nCookie: a=1; b=2\n");
  EXPECT_EQ(echo.Header("content-type"), "text/plain");
  EXPECT_EQ(echo.Header("content-length"), std::to_string(echo.body.size()));
  EXPECT_FALSE(echo.Header("date").empty());
  // The server's limits, announced before any request.
  EXPECT_EQ(client.Setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_EQ(client.Setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 64u * 1024);

  // HEAD: the length of the body it would have, and no DATA.
  const auto head = client.Await(client.Request("HEAD", "/v1/echo"));
  EXPECT_TRUE(head.ended);
  EXPECT_EQ(head.Header("content-length"), "12");
  EXPECT_EQ(head.body, "");

  // A trailing-slash redirect, before any middleware.
  const auto moved = client.Await(client.Request("GET", "/v1/ok/"));
  EXPECT_EQ(moved.Header(":status"), "301");
  EXPECT_EQ(moved.Header("location"), "/v1/ok");

  // A body in several DATA frames.
  const int32_t post = client.Request("POST", "/v1/small", {}, false);
  client.Data(post, std::string(40000, 'x'), false);
  client.Data(post, std::string(30000, 'y'), true);
  EXPECT_EQ(client.Await(post).body, "70000");
}

TEST_F(H2Test, EarlyAnswersEndTheirStreamNotTheConnection) {
  H2RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  struct Case {
    std::string what;
    std::function<int32_t()> send;
    std::string status;  // empty: the stream is reset instead
    std::string body;
  } cases[] = {
      {"body past the route's limit",
       [&] {
         const int32_t id = client.Request("POST", "/v1/small", {}, false);
         client.Data(id, std::string(120000, 'x'), false);
         return id;
       },
       "413", "413 Request Entity Too Large"},
      {"declared length past the limit",
       [&] {
         return client.Request("POST", "/v1/small", {{"content-length", "999999"}}, false);
       },
       "413", "413 Request Entity Too Large"},
      {"refused at admission, body never read",
       [&] {
         const int32_t id = client.Request("POST", "/v1/guarded/upload", {}, false);
         client.Data(id, std::string(50000, 'x'), false);
         return id;
       },
       "401", ""},
      {"header list past 64 KiB",
       [&] {
         H2RawClient::Fields big;
         for (int i = 0; i < 4; ++i)
           big.emplace_back("x-big-" + std::to_string(i), std::string(20000, 'a'));
         return client.Request("GET", "/v1/ok", big);
       },
       "431", "431 Request Header Fields Too Large"},
      // A small block that decodes into far more than the limit, by repeating an indexed
      // field: the stream is reset without decoding work for the handler.
      {"indexed fields decoding past four times the limit",
       [&] {
         H2RawClient::Fields bomb(120, {"x-bomb", std::string(2500, 'b')});
         return client.Request("GET", "/v1/ok", bomb);
       },
       "", ""},
  };
  for (const auto& c : cases) {
    const auto a = client.Await(c.send());
    if (c.status.empty()) {
      EXPECT_TRUE(a.reset_code.has_value()) << c.what;
    } else {
      EXPECT_EQ(a.Header(":status"), c.status) << c.what;
      EXPECT_EQ(a.body, c.body) << c.what;
      EXPECT_TRUE(a.ended) << c.what;
    }
    EXPECT_FALSE(a.goaway_code.has_value()) << c.what;
    // The next stream on the same connection is served.
    EXPECT_EQ(client.Await(client.Request("GET", "/v1/ok")).Header(":status"), "200") << c.what;
  }
  EXPECT_EQ(guarded_runs, 0);
}

// Fields that frame or steer an HTTP/1.1 connection have no place in HTTP/2; passed
// on by a proxy that speaks HTTP/1.1 behind, they are how requests are smuggled. A
// request with one, or with more body than its declared length, is reset unrun.
TEST_F(H2Test, SmugglingVectorsResetTheStream) {
  counted_runs = 0;
  H2RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  const H2RawClient::Fields cases[] = {
      {{"transfer-encoding", "chunked"}},
      {{"connection", "keep-alive"}},
      {{"keep-alive", "timeout=5"}},
      {{"proxy-connection", "keep-alive"}},
      {{"upgrade", "h2c"}},
      {{"te", "gzip"}},
  };
  for (const auto& extra : cases) {
    const auto a = client.Await(client.Request("GET", "/v1/count", extra));
    EXPECT_EQ(a.reset_code, std::optional<uint32_t>(NGHTTP2_PROTOCOL_ERROR)) << extra[0].first;
    EXPECT_EQ(a.Header(":status"), "") << extra[0].first;
    EXPECT_FALSE(a.goaway_code.has_value()) << extra[0].first;
  }
  const int32_t post = client.Request("POST", "/v1/small", {{"content-length", "0"}}, false);
  client.Data(post, "GET /v1/count HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(client.Await(post).reset_code, std::optional<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  // The connection goes on; "te: trailers" is the one TE allowed.
  const auto ok = client.Await(client.Request("GET", "/v1/count", {{"te", "trailers"}}));
  EXPECT_EQ(ok.Header(":status"), "200");
  EXPECT_EQ(counted_runs, 1);
}

// TLS messages of their own in the middle of a connection: a key update from the
// client, which the server takes and answers with its own, between frames.
TEST_F(H2Test, KeyUpdatesInTheMiddleOfAConnection) {
  H2RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Await(client.Request("GET", "/v1/ok")).Header(":status"), "200");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.KeyUpdate());
    const auto big = client.Await(client.Request("GET", "/v1/big"));
    EXPECT_TRUE(big.ended) << i;
    EXPECT_EQ(big.body.size(), kBigSize) << i;
  }
  EXPECT_EQ(client.Await(client.Request("GET", "/v1/ok")).Header(":status"), "200");
}

TEST_F(H2Test, ResetStreamsAreLeftBehindAndTheConnectionGoesOn) {
  H2RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  // In the middle of a large download.
  const int32_t big = client.Request("GET", "/v1/big");
  const auto part = client.Await(big, 100000);
  ASSERT_GE(part.body.size(), 100000u);
  EXPECT_FALSE(part.ended);
  client.Reset(big);
  const auto ok = client.Await(client.Request("GET", "/v1/ok"));
  EXPECT_EQ(ok.Header(":status"), "200");

  // While its handler is on the worker pool: the late answer finds the stream gone.
  const int32_t slow = client.Request("GET", "/v1/slow");
  client.Flush();
  std::this_thread::sleep_for(100ms);
  client.Reset(slow);
  EXPECT_EQ(client.Await(client.Request("GET", "/v1/ok")).Header(":status"), "200");
  gate_->Open();
  std::this_thread::sleep_for(100ms);
  const auto after = client.Await(client.Request("GET", "/v1/big"));
  EXPECT_TRUE(after.ended);
  EXPECT_EQ(after.body.size(), kBigSize);

  // Other connections never noticed.
  EXPECT_EQ(server_->Fetch("/v1/ok").status, 200);
}

TEST_F(H2Test, RapidResetIsCutOffWhileOtherClientsAreServed) {
  std::atomic<bool> attacking{true};
  std::atomic<int> served{0}, failed{0};
  // Another client, busy before, during and after the attack.
  std::thread bystander([&] {
    while ((attacking || served < 10) && failed == 0) {
      (server_->Fetch("/v1/ok").status == 200 ? served : failed)++;
    }
  });
  for (int i = 0; i < 500 && served == 0 && failed == 0; ++i) std::this_thread::sleep_for(10ms);

  H2RawClient attacker(server_->Port());
  ASSERT_TRUE(attacker.Connected());
  // Streams opened and reset at once, all in one write: no stream outlives the read
  // it arrived in, so no handler runs for any of them.
  for (int i = 0; i < 300; ++i) attacker.Reset(attacker.Request("GET", "/v1/count"));
  attacker.Flush();
  EXPECT_EQ(attacker.AwaitClose(10s), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_FALSE(attacker.Connected());
  EXPECT_EQ(counted_runs, 0);

  attacking = false;
  bystander.join();
  EXPECT_GE(served, 10);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(server_->Fetch("/v1/ok").status, 200);
}

TEST(H2Idle, IdleConnectionGetsGoawayAndCloses) {
  serverkit::testing::TempWorkDir dir;
  mkbtest::TestServer server(installRoutes, Transport::kHttp2,
                             [](serverkit::http::ServerOptions& o) { o.idle_timeout = 1s; });
  H2RawClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Await(client.Request("GET", "/v1/ok")).Header(":status"), "200");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.AwaitClose(10s), NGHTTP2_NO_ERROR);
  EXPECT_FALSE(client.Connected());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

}  // namespace
