// The request log through the real engine while standard output does not drain.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "serverkit/log/log.h"
#include "serverkit/testing/temp_work_dir.h"

namespace {

using serverkit::http::Context;

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Standard output is a pipe that is full and that nobody reads, as with a stalled
// terminal or a log collector that stopped. Requests answered on the I/O thread still
// get their answers; the request log keeps what fits, drops the rest, and says how
// many it dropped once standard output drains.
TEST(RequestLogTest, StalledStandardOutputHoldsUpNoAnswer) {
  serverkit::testing::TempWorkDir dir;
  mkbtest::TestServer server(
      [](serverkit::http::Engine& e) {
        e.Group("/v1").GET("/ping", [](Context& c) { c.Data(200, "text/plain", "pong"); },
                           {.blocking = false});
      },
      mkbtest::Transport::kHttp1);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Filled with empty lines: nothing more goes in until someone reads.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  while (::write(fds[1], "\n", 1) == 1) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);

  // Pipelined on one connection, so one I/O thread logs them all; long queries make
  // the entries overflow its buffer.
  constexpr size_t kRequests = 400;
  const std::string query(1000, 'q');
  std::string requests;
  for (size_t i = 0; i < kRequests; ++i) {
    requests += "GET /v1/ping?" + query + " HTTP/1.1\r\nHost: x\r\n";
    requests += i + 1 == kRequests ? "Connection: close\r\n\r\n" : "\r\n";
  }
  const std::string replies = mkbtest::RawExchange(server.Port(), requests);

  std::string logged;
  std::thread reader([&] {
    char buf[65536];
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) == 1) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      logged.append(buf, static_cast<size_t>(n));
    }
  });
  serverkit::log::Flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(count(replies, "HTTP/1.1 200 OK\r\n"), kRequests);
  const std::string notice = "[MKB-debug] [WARNING] Request log: ";
  const size_t at = logged.find(notice);
  ASSERT_NE(at, std::string::npos) << "no drop notice";
  const size_t dropped = std::stoul(logged.substr(at + notice.size()));
  EXPECT_GT(dropped, 0u);
  // Every request is either logged, whole, or counted as dropped.
  EXPECT_EQ(count(logged, " | GET     \"/v1/ping?" + query + "\"\n") + dropped, kRequests);
}

}  // namespace
