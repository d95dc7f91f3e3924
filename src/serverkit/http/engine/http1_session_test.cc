// The HTTP/1.1 session on an in-memory stream: what arrives in pieces or goes out in
// pieces, what fails at any point, and the time limits, with the clock moved on by
// hand instead of waited for.
#include "serverkit/http/engine/http1_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/status.hpp>

#include "serverkit/http/engine/status_text.h"
#include "serverkit/http/file_server.h"

namespace serverkit::http::engine {

namespace btest = boost::beast::test;

// The in-memory stream: no TLS, and file bodies go out in chunks as over TLS.
template <>
struct StreamTraits<btest::stream> {
  static constexpr bool kTls = false;
  static constexpr bool kSendfile = false;
  static void Close(btest::stream& s) { s.close(); }
};

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Session = Http1Session<btest::stream>;

// Everything the server wrote to the client end, and whether it closed.
class ClientReader {
 public:
  explicit ClientReader(btest::stream& client) : client_(client) { read(); }

  const std::string& Got() const { return got_; }
  bool Closed() const { return closed_; }

 private:
  void read() {
    client_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code ec, size_t n) {
      got_.append(buf_.data(), n);
      if (ec) {
        closed_ = true;
        return;
      }
      read();
    });
  }

  btest::stream& client_;
  std::array<char, 4096> buf_;
  std::string got_;
  bool closed_ = false;
};

// The answers with their Date fields blanked, which differ from second to second.
std::string withoutDates(std::string_view s) {
  constexpr std::string_view kDate = "\r\nDate: ";
  std::string out;
  for (size_t pos = s.find(kDate); pos != std::string_view::npos; pos = s.find(kDate)) {
    out.append(s.substr(0, pos + kDate.size())).append("-");
    s.remove_prefix(std::min(s.size(), s.find("\r\n", pos + kDate.size())));
  }
  return out.append(s);
}

class Http1SessionTest : public ::testing::Test {
 protected:
  Http1SessionTest() {
    auto engine = std::make_shared<Engine>();
    auto v1 = engine->Group("/v1");
    const RouteOptions io_thread{.blocking = false};
    v1.GET(
        "/ok", [](Context& c) { c.Data(200, "text/plain", "ok"); }, io_thread);
    v1.GET("/pool", [](Context& c) { c.Data(200, "text/plain", "from the pool"); });
    v1.POST("/echo", [](Context& c) { c.Data(200, "text/plain", c.Req().body); },
            {.blocking = false, .body_limit = 100});
    v1.GET(
        "/file", [this](Context& c) { ServeFile(c, file_path_); }, io_thread);
    auto guarded = v1.Group("/guarded");
    guarded.Guard([](Context& c) { c.AbortWithStatus(401); }, [](const Request&) { return false; });
    guarded.POST("/x", [](Context& c) { c.Data(200, "text/plain", "in"); });
    state_.engine = std::move(engine);
    state_.options.header_timeout = 30s;
    state_.options.idle_timeout = 60s;
    state_.options.body_idle_timeout = 90s;
    state_.clock.SetTick(1ms);
    state_.pool.emplace(2);
    state_.work.emplace(*state_.pool);

    file_path_ = (std::filesystem::temp_directory_path() /
                  ("http1_session_test." + std::to_string(::getpid()) + ".txt"))
                     .string();
    for (int i = 0; file_content_.size() < 200000; ++i) {
      file_content_.append(std::to_string(i)).push_back(',');
    }
    std::ofstream(file_path_, std::ios::binary) << file_content_;
  }
  ~Http1SessionTest() override {
    // Every session ends, and its handlers with it, before what they point to goes.
    HangUp();
    RunUntil([&] {
      return std::all_of(sessions_.begin(), sessions_.end(),
                         [](const auto& s) { return s.expired(); });
    });
    state_.pool->join();
    std::filesystem::remove(file_path_);
  }

  // A session on the server end of a fresh in-memory connection; the client end and
  // what the server writes to it are client_ and reader_.
  std::weak_ptr<Session> Start(btest::stream server_end) {
    HangUp();
    client_.emplace(ioc_);
    server_end.connect(*client_);
    reader_.emplace(*client_);
    auto session =
        std::make_shared<Session>(state_, std::move(server_end), Peer{"192.0.2.1", 4321});
    session->Start();
    sessions_.push_back(session);
    return session;
  }
  std::weak_ptr<Session> Start() { return Start(btest::stream(ioc_)); }

  void Send(std::string_view bytes) { asio::write(*client_, asio::buffer(bytes)); }

  // Runs the I/O until pred() holds; false when it still does not after 5 s.
  bool RunUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc_.restart();
      if (ioc_.run_for(2ms) == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Runs the I/O for a while, for what is not supposed to happen.
  void RunFor(std::chrono::milliseconds d) {
    ioc_.restart();
    ioc_.run_for(d);
  }

  bool Closed() { return reader_->Closed(); }
  // Closes the client end of the last connection, once its reader has stopped.
  void HangUp() {
    if (!client_) return;
    client_->close();
    RunUntil([&] { return Closed(); });
  }
  bool GotAnswers(size_t n) {
    size_t count = 0;
    for (size_t pos = 0; (pos = reader_->Got().find("HTTP/1.1 ", pos)) != std::string::npos;
         ++pos) {
      ++count;
    }
    return count >= n;
  }

  asio::io_context ioc_;
  ServerState state_;
  std::string file_path_;
  std::string file_content_;
  std::optional<btest::stream> client_;
  std::optional<ClientReader> reader_;
  std::vector<std::weak_ptr<Session>> sessions_;
};

constexpr std::string_view kPipeline =
    "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n"
    "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
    "GET /v1/file HTTP/1.1\r\nHost: x\r\n\r\n"
    "GET /v1/pool HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(Http1SessionTest, PipelinedRequestsAreAnsweredInOrderThenTheConnectionCloses) {
  auto session = Start();
  Send(kPipeline);
  ASSERT_TRUE(RunUntil([&] { return Closed(); }));
  const std::string& got = reader_->Got();
  const size_t ok = got.find("HTTP/1.1 200 OK\r\n");
  const size_t echo = got.find("\r\n\r\nabcde");
  const size_t file = got.find(file_content_);
  const size_t pool = got.find("\r\nConnection: close\r\n\r\nfrom the pool");
  ASSERT_NE(ok, std::string::npos) << got.substr(0, 500);
  ASSERT_NE(echo, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  ASSERT_NE(pool, std::string::npos);
  EXPECT_LT(ok, echo);
  EXPECT_LT(echo, file);
  EXPECT_LT(file, pool);
  EXPECT_TRUE(got.ends_with("from the pool"));
  EXPECT_TRUE(RunUntil([&] { return session.expired(); }));
}

// Bytes that trickle in one at a time and go out a few at a time make the same
// answers as bytes that come and go at once.
TEST_F(Http1SessionTest, ShortReadsAndPartialWritesChangeNoByte) {
  Start();
  Send(kPipeline);
  ASSERT_TRUE(RunUntil([&] { return Closed(); }));
  const std::string whole = withoutDates(reader_->Got());

  btest::stream server_end(ioc_);
  server_end.read_size(1);
  server_end.write_size(7);
  Start(std::move(server_end));
  Send(kPipeline);
  ASSERT_TRUE(RunUntil([&] { return Closed(); }));
  EXPECT_TRUE(withoutDates(reader_->Got()) == whole) << reader_->Got().size() << " bytes";
}

// Any read, write or close may fail: the session then ends, answers nothing half,
// and lets go of everything it holds.
TEST_F(Http1SessionTest, AFailureAtAnyStepEndsTheSessionCleanly) {
  Start();
  Send(kPipeline);
  ASSERT_TRUE(RunUntil([&] { return Closed(); }));
  const std::string whole = withoutDates(reader_->Got());

  bool completed = false;
  int failed_runs = 0;
  for (size_t n = 0; n < 200 && !completed; ++n) {
    btest::fail_count fc(n);
    auto session = Start(btest::stream(ioc_, fc));
    Send(kPipeline);
    ASSERT_TRUE(RunUntil([&] { return Closed(); })) << n;
    ASSERT_TRUE(RunUntil([&] { return session.expired(); })) << n;
    const std::string got = withoutDates(reader_->Got());
    // What came before the failure is a beginning of the whole exchange.
    EXPECT_TRUE(whole.starts_with(got)) << n;
    completed = got == whole;
    if (!completed) ++failed_runs;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failed_runs, 5);
}

TEST_F(Http1SessionTest, HeaderTimeoutRunsFromTheFirstByte) {
  auto session = Start();
  Send("GET /v1/ok HTTP/1.1\r\nHo");
  RunFor(20ms);
  state_.clock.Skip(29s);
  RunFor(20ms);
  EXPECT_FALSE(Closed());
  state_.clock.Skip(2s);
  EXPECT_TRUE(RunUntil([&] { return Closed(); }));
  EXPECT_EQ(reader_->Got(), "");  // no answer to half a head
  EXPECT_TRUE(RunUntil([&] { return session.expired(); }));
}

// Between requests the idle limit applies, not the header limit.
TEST_F(Http1SessionTest, IdleTimeoutBetweenRequests) {
  Start();
  Send("GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return GotAnswers(1); }));
  state_.clock.Skip(59s);
  RunFor(20ms);
  EXPECT_FALSE(Closed());
  state_.clock.Skip(2s);
  EXPECT_TRUE(RunUntil([&] { return Closed(); }));
}

// While a body arrives, silence is measured, not the length of the upload.
TEST_F(Http1SessionTest, BodyIdleTimeoutMeasuresSilence) {
  Start();
  Send("POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12");
  for (int i = 0; i < 3; ++i) {
    RunFor(10ms);
    state_.clock.Skip(80s);
    Send("3");  // a byte now and then keeps it going
  }
  RunFor(10ms);
  state_.clock.Skip(89s);
  RunFor(20ms);
  EXPECT_FALSE(Closed());
  state_.clock.Skip(2s);
  EXPECT_TRUE(RunUntil([&] { return Closed(); }));
  EXPECT_EQ(reader_->Got(), "");
}

TEST_F(Http1SessionTest, ContinueAndRefusalsBeforeTheBody) {
  Start();
  Send("POST /v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return !reader_->Got().empty(); }));
  EXPECT_EQ(reader_->Got(), "HTTP/1.1 100 Continue\r\n\r\n");
  Send("hello");
  ASSERT_TRUE(RunUntil([&] { return GotAnswers(2); }));
  EXPECT_TRUE(reader_->Got().ends_with("\r\n\r\nhello")) << reader_->Got();

  // A declared length past the route's limit: no 100, a 413, and the end.
  Send("POST /v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return Closed(); }));
  const std::string refused = reader_->Got().substr(reader_->Got().find("hello") + 5);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\nConnection: close\r\n\r\n413 Request Entity Too Large"))
      << refused;

  // Refused at admission: the guard answers at once; the body is never read, so the
  // connection cannot go on.
  Start();
  Send(
      "POST /v1/guarded/x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
      "5\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return Closed(); }));
  EXPECT_TRUE(reader_->Got().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reader_->Got();
  EXPECT_NE(reader_->Got().find("\r\nConnection: close\r\n"), std::string::npos);
}

// The status line's reason phrases are those HTTP/1.1 clients have always seen.
TEST(StatusText, MatchesTheReasonPhrasesOfBeast) {
  for (int status = 0; status < 1000; ++status) {
    EXPECT_EQ(StatusText(status),
              boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)))
        << status;
  }
}

}  // namespace
}  // namespace serverkit::http::engine
