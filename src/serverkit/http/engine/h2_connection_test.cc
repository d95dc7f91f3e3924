// The HTTP/2 side of a connection driven from memory: a client-side nghttp2 session
// makes the frames, the connection takes them, and what it produces goes back to the
// client. Handlers on the "pool" run when the test says so; time moves when the
// test moves the clock.
#include "serverkit/http/engine/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace serverkit::http::engine {
namespace {

using namespace std::chrono_literals;

// A client that speaks through nghttp2, over nothing: Take() gives the bytes it
// would send, Feed() gives it the server's.
class MemoryClient {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Answer {
    std::vector<std::string> statuses;  // ":status" of each header block, 1xx first
    Fields headers;                     // of the final response
    std::string body;
    bool ended = false;
    std::optional<uint32_t> reset_code;

    std::string Header(std::string_view name) const {
      for (const auto& [n, v] : headers) {
        if (n == name) return v;
      }
      return {};
    }
  };

  MemoryClient() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, +[](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          auto& a = static_cast<MemoryClient*>(user)->answers_[frame->hd.stream_id];
          std::string n(reinterpret_cast<const char*>(name), namelen);
          std::string v(reinterpret_cast<const char*>(value), valuelen);
          if (n == ":status") {
            a.statuses.push_back(v);
            a.headers.clear();
          }
          a.headers.emplace_back(std::move(n), std::move(v));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb,
        +[](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
          static_cast<MemoryClient*>(user)->answers_[id].body.append(
              reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, +[](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto& self = *static_cast<MemoryClient*>(user);
          if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway_ = frame->goaway.error_code;
          if (frame->hd.type == NGHTTP2_RST_STREAM) {
            self.answers_[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
          }
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
              (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
            self.answers_[frame->hd.stream_id].ended = true;
          }
          return 0;
        });
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~MemoryClient() { nghttp2_session_del(session_); }
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  // A request on a new stream, its body to follow through Data() unless end_stream.
  int32_t Request(const std::string& method, const std::string& path, Fields extra = {},
                  bool end_stream = true) {
    Fields fields = {
        {":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "example.test"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nghttp2_submit_headers(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : 0, -1, nullptr,
                                  nva.data(), nva.size(), nullptr);
  }
  void Data(int32_t stream, std::string bytes, bool end_stream) {
    auto& out = outgoing_[stream];
    out = std::move(bytes);
    nghttp2_data_provider provider{};
    provider.source.ptr = &out;
    provider.read_callback = +[](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void*) {
      auto& s = *static_cast<std::string*>(source->ptr);
      const size_t n = std::min(length, s.size());
      std::copy_n(s.data(), n, buf);
      s.erase(0, n);
      if (s.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_data(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream,
                        &provider);
  }
  void Reset(int32_t stream) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  }

  std::string Take() {
    std::string out;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return out;
  }
  void Feed(const std::string& bytes) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                             bytes.size());
  }

  const Answer& Of(int32_t stream) { return answers_[stream]; }
  std::optional<uint32_t> Goaway() const { return goaway_; }

 private:
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Answer> answers_;
  std::map<int32_t, std::string> outgoing_;
  std::optional<uint32_t> goaway_;
};

class H2ConnectionTest : public ::testing::Test, public H2Connection::Host {
 protected:
  H2ConnectionTest() {
    auto v1 = engine_.Group("/v1");
    const RouteOptions io_thread{.blocking = false};
    // The request as the chain sees it, and a response with fields HTTP/2 cannot carry.
    v1.GET(
        "/echo",
        [](Context& c) {
          const Request& r = c.Req();
          std::string out = r.method + " " + r.path + "?" + r.raw_query + " " +
                            std::to_string(r.version) + (r.tls ? " tls " : " plain ") +
                            r.remote_ip + ":" + std::to_string(r.remote_port) + "\n";
          for (const auto& [k, v] : r.headers.All())
            out.append(k).append(": ").append(v).append("\n");
          auto& h = c.Res().headers;
          h.Set("Connection", "close");
          h.Set("Keep-Alive", "timeout=5");
          h.Set("Transfer-Encoding", "chunked");
          h.Set("Content-Length", "999");
          h.Set("X-Split", "a\r\nInjected: yes\nb");
          c.Res().body = std::move(out);  // and no Content-Type
        },
        io_thread);
    v1.HEAD(
        "/echo", [](Context& c) { c.Data(200, "text/plain", "twelve bytes"); }, io_thread);
    v1.POST("/echo", [](Context& c) { c.Data(200, "text/plain", c.Req().body); },
            {.blocking = false, .body_limit = 100});
    v1.GET("/pool", [](Context& c) { c.Data(200, "text/plain", "from the pool"); });
    options_.header_timeout = 30s;
    options_.idle_timeout = 60s;
    options_.body_idle_timeout = 90s;
    conn_.emplace(engine_, options_, clock_, Peer{"192.0.2.1", 4321}, *this);
    EXPECT_TRUE(conn_->Start());
  }

  void RunBlocking(H2Job job) override { jobs_.push_back(std::move(job)); }
  std::function<void()> Waker(int32_t stream) override {
    return [this, stream] { conn_->ResumeStream(stream); };
  }

  // Frames back and forth until neither side has more to say.
  void Pump(std::string extra_client_bytes = {}) {
    for (int round = 0; round < 1000; ++round) {
      std::string to_server = client_.Take() + std::exchange(extra_client_bytes, {});
      if (!to_server.empty()) {
        conn_->Receive(reinterpret_cast<const uint8_t*>(to_server.data()), to_server.size());
      }
      std::string to_client;
      while (true) {
        WriteBuffer batch;
        ASSERT_TRUE(conn_->Produce(batch));
        if (batch.empty()) break;
        to_client += batch.view();
      }
      if (!to_client.empty()) client_.Feed(to_client);
      if (to_server.empty() && to_client.empty()) return;
    }
    FAIL() << "the two sides never fell silent";
  }

  // The worker pool's part: runs the handlers handed to it, and gives the answers back.
  void RunJobs() {
    for (H2Job& job : jobs_) {
      job.response = job.exchange->Answer();
      job.exchange->ReleaseForm();
    }
    conn_->TakeAnswers(std::exchange(jobs_, {}));
    Pump();
  }

  Engine engine_;
  ServerOptions options_;
  SessionClock clock_;
  std::vector<H2Job> jobs_;
  std::optional<H2Connection> conn_;
  MemoryClient client_;
};

TEST_F(H2ConnectionTest, AStreamBecomesTheSharedRequestAndItsResponseIsCleaned) {
  const int32_t id = client_.Request(
      "GET", "/v1/echo?a=1&b=%20", {{"cookie", "a=1"}, {"x-custom-thing", "v"}, {"cookie", "b=2"}});
  Pump();
  const auto& a = client_.Of(id);
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.Header(":status"), "200");
  EXPECT_EQ(a.body,
            "GET /v1/echo?a=1&b=%20 20 tls 192.0.2.1:4321\n"
            "X-Custom-Thing: v\nHost: example.test\nCookie: a=1; b=2\n");
  EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("content-length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.Header("x-split"), "a  Injected: yes b");
  EXPECT_FALSE(a.Header("date").empty());
  for (std::string_view dropped : {"connection", "keep-alive", "transfer-encoding"}) {
    EXPECT_EQ(a.Header(dropped), "") << dropped;
  }

  const int32_t head = client_.Request("HEAD", "/v1/echo");
  Pump();
  EXPECT_TRUE(client_.Of(head).ended);
  EXPECT_EQ(client_.Of(head).Header("content-length"), "12");
  EXPECT_EQ(client_.Of(head).body, "");
}

TEST_F(H2ConnectionTest, ContinueAndTheDeclaredLength) {
  const int32_t id = client_.Request("POST", "/v1/echo", {{"expect", "100-continue"}}, false);
  Pump();
  EXPECT_EQ(client_.Of(id).statuses, std::vector<std::string>{"100"});
  client_.Data(id, "hello", true);
  Pump();
  EXPECT_EQ(client_.Of(id).statuses, (std::vector<std::string>{"100", "200"}));
  EXPECT_EQ(client_.Of(id).body, "hello");

  // Past the route's limit: a 413 at once, and no 100 before it.
  const int32_t big = client_.Request(
      "POST", "/v1/echo", {{"expect", "100-continue"}, {"content-length", "101"}}, false);
  Pump();
  EXPECT_EQ(client_.Of(big).statuses, std::vector<std::string>{"413"});
  EXPECT_EQ(client_.Of(big).body, "413 Request Entity Too Large");
  EXPECT_TRUE(client_.Of(big).ended);
}

// A blocking handler's answer comes back for its stream; the answer of a stream reset
// meanwhile is dropped, and the connection goes on.
TEST_F(H2ConnectionTest, AnswersFromThePoolFindTheirStreamOrNothing) {
  const int32_t kept = client_.Request("GET", "/v1/pool");
  const int32_t dropped = client_.Request("GET", "/v1/pool");
  Pump();
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_FALSE(conn_->Done());  // answers are owed
  client_.Reset(dropped);
  Pump();
  RunJobs();
  EXPECT_EQ(client_.Of(kept).body, "from the pool");
  EXPECT_TRUE(client_.Of(kept).ended);
  EXPECT_EQ(client_.Of(dropped).Header(":status"), "");
  const int32_t next = client_.Request("GET", "/v1/echo");
  Pump();
  EXPECT_EQ(client_.Of(next).Header(":status"), "200");
}

TEST_F(H2ConnectionTest, RapidResetEndsTheConnection) {
  // Each stream is open on the server before the client resets it.
  auto openAndReset = [&] {
    const int32_t id = client_.Request("POST", "/v1/echo", {}, false);
    Pump();
    client_.Reset(id);
    Pump();
  };
  for (int i = 0; i < RapidResetCounter::kLimit; ++i) openAndReset();
  EXPECT_EQ(client_.Goaway(), std::nullopt);
  openAndReset();
  EXPECT_EQ(client_.Goaway(), std::optional<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(conn_->Done());
}

TEST_F(H2ConnectionTest, IdleConnectionGoesAwayPolitely) {
  Pump();
  clock_.Skip(59s);
  EXPECT_EQ(conn_->CheckTimes(), H2Connection::Timeout::kNone);
  clock_.Skip(2s);
  EXPECT_EQ(conn_->CheckTimes(), H2Connection::Timeout::kGoingAway);
  Pump();
  EXPECT_EQ(client_.Goaway(), std::optional<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(conn_->Done());
}

// A stream whose body stops coming: the connection ends once the client has been
// silent for body_idle_timeout, not before, however long the stream has been open.
TEST_F(H2ConnectionTest, SilentStreamsEndTheConnection) {
  const int32_t id = client_.Request("POST", "/v1/echo", {}, false);
  Pump();
  clock_.Skip(80s);
  client_.Data(id, "ab", false);
  Pump();
  clock_.Skip(89s);
  EXPECT_EQ(conn_->CheckTimes(), H2Connection::Timeout::kNone);
  clock_.Skip(2s);
  EXPECT_EQ(conn_->CheckTimes(), H2Connection::Timeout::kClose);
}

// A header block left unfinished (HEADERS without END_HEADERS, and no CONTINUATION)
// ends the connection after header_timeout.
TEST_F(H2ConnectionTest, UnfinishedHeaderBlockEndsTheConnection) {
  // Stream 1, ":method: GET" from the static table, flags 0.
  const std::string headers("\x00\x00\x01\x01\x00\x00\x00\x00\x01\x82", 10);
  Pump(headers);
  clock_.Skip(29s);
  EXPECT_EQ(conn_->CheckTimes(), H2Connection::Timeout::kNone);
  clock_.Skip(2s);
  EXPECT_EQ(conn_->CheckTimes(), H2Connection::Timeout::kClose);
}

}  // namespace
}  // namespace serverkit::http::engine
