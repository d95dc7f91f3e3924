#include "serverkit/log/line_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace serverkit::log {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end a test drains on a thread of its own, on request.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_ = fds[0];
    write_ = fds[1];
    // As small as the system allows, so that a few lines fill it.
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(read_);
  }
  int WriteEnd() const { return write_; }
  void StartDraining() {
    reader_ = std::thread([this] {
      char buf[65536];
      pollfd p{read_, POLLIN, 0};
      // Bounded: a sink that never lets go of the descriptor fails the test, not hangs it.
      while (::poll(&p, 1, 20000) == 1) {
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Everything read, once the write end is closed.
  std::string Drained() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    return text_;
  }
  void CloseWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The count in a drop notice line, or 0 when the line is none.
uint64_t droppedIn(const std::string& line) {
  const std::string head = "[MKB-debug] [WARNING] Test log: ";
  if (!line.starts_with(head)) return 0;
  return std::stoull(line.substr(head.size()));
}

TEST(LineSinkTest, ADescriptorNobodyReadsNeitherBlocksNorLosesLinesSilently) {
  Pipe pipe;
  constexpr int kLines = 3000;
  std::string received;
  uint64_t dropped = 0;
  {
    LineSink sink(pipe.WriteEnd(), "Test log", nullptr, 1024);
    auto writing = std::async(std::launch::async, [&] {
      for (int i = 0; i < kLines; ++i) sink.Write(fmt::format("line {}\n", i));
    });
    ASSERT_EQ(writing.wait_for(20s), std::future_status::ready) << "Write waited on the pipe";
    dropped = sink.Dropped();
    EXPECT_GT(dropped, 0u);
    // Once the pipe drains the writer catches up and says how many lines it dropped.
    pipe.StartDraining();
    sink.Flush();
    EXPECT_EQ(sink.Dropped(), dropped);
  }
  received = pipe.Drained();
  ASSERT_TRUE(received.ends_with("\n"));
  int last = -1;
  int kept = 0;
  uint64_t reported = 0;
  for (const std::string& line : splitLines(received)) {
    if (const uint64_t n = droppedIn(line); n != 0) {
      reported += n;
      continue;
    }
    ASSERT_TRUE(line.starts_with("line ")) << line;
    const int i = std::stoi(line.substr(5));
    EXPECT_GT(i, last) << "out of order";
    last = i;
    ++kept;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(kept + static_cast<int>(dropped), kLines);
}

TEST(LineSinkTest, LinesOfManyThreadsStayWholeAndInOrder) {
  Pipe pipe;
  pipe.StartDraining();
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  // Long lines, so that a line split by another thread's would show.
  const std::string payload(300, 'p');
  std::mutex fd_mu;
  uint64_t dropped = 0;
  {
    LineSink sink(pipe.WriteEnd(), "Test log", &fd_mu);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          sink.Write(fmt::format("t{} {} {}\n", t, i, payload));
        }
      });
    }
    for (auto& th : threads) th.join();
    // Written in full once Flush returns: nothing more comes before the pipe closes.
    sink.Flush();
    dropped = sink.Dropped();
    pipe.CloseWriteEnd();
    const std::string received = pipe.Drained();
    std::map<int, int> last;
    int kept = 0;
    uint64_t reported = 0;
    for (const std::string& line : splitLines(received)) {
      if (const uint64_t n = droppedIn(line); n != 0) {
        reported += n;
        continue;
      }
      int t = -1, i = -1;
      char rest[400] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d %399s", &t, &i, rest), 3) << line;
      ASSERT_EQ(rest, payload) << line;
      auto [it, fresh] = last.try_emplace(t, -1);
      EXPECT_GT(i, it->second) << "thread " << t;
      it->second = i;
      ++kept;
    }
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(kept + static_cast<int>(dropped), kThreads * kLines);
  }
}

}  // namespace
}  // namespace serverkit::log
