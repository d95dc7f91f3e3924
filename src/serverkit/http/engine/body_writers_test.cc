/*
 * Checks both ways of sending a file body against real descriptors: unlinked temporary files as
 * the source and a local socket pair as the connection. The tests play the engine's part, calling
 * Send or ReadAt again and again and collecting what comes out to compare with the expected bytes.
 * Files are truncated after their ranges are added, to show that a length already promised is not
 * silently cut short.
 */
#include "serverkit/http/engine/body_writers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "serverkit/file/unique_fd.h"

namespace serverkit::http::engine {
namespace {

// A temporary file with this content, open for reading; gone once the test ends.
file::UniqueFd tempFile(const std::string& content) {
  char path[] = "/tmp/body_writers_test.XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::unlink(path);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return file::UniqueFd(fd);
}

// Numbers joined by commas, so bytes sent from a wrong offset show up in a comparison. For n = 5
// the loop builds "0,1,2," and the resize cuts it to "0,1,2".
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s.append(std::to_string(i)).push_back(',');
  s.resize(n);
  return s;
}

// A connected pair of stream sockets: the writer's end non-blocking with a small send
// buffer, so it fills before the body is out.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer = fds[0];
    reader = fds[1];
    const int small = 4096;
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) | O_NONBLOCK);
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    ::close(writer);
    ::close(reader);
  }
  // Whatever has arrived.
  void Drain(std::string& got) const {
    char buf[65536];
    // The reader does not block, so an empty socket makes read return -1 and ends the loop instead
    // of hanging the test.
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, n);
  }
  int writer = -1;
  int reader = -1;
};

TEST(SendfileWriter, SendsTheHeadAndEverySegmentThroughAFullSocket) {
  const std::string content = pattern(300000);
  FileBody body(tempFile(content));
  body.AddText("--part\r\n");
  body.AddRange(10, 200000);
  body.AddText("--tail\r\n");
  body.AddRange(0, 5);
  const std::string head = "HTTP/1.1 206 Partial Content\r\n\r\n";
  const std::string want =
      head + "--part\r\n" + content.substr(10, 200000) + "--tail\r\n" + content.substr(0, 5);

  SocketPair sockets;
  SendfileWriter writer(head, body);
  std::string got;
  int blocked = 0;
  // The bound turns a writer that makes no progress into a failed comparison rather than an
  // endless test.
  for (int step = 0; step < 100000; ++step) {
    const auto progress = writer.Send(sockets.writer, 1u << 20);
    ASSERT_NE(progress, SendfileWriter::Progress::kFailed);
    if (progress == SendfileWriter::Progress::kDone) break;
    if (progress == SendfileWriter::Progress::kBlocked) ++blocked;
    sockets.Drain(got);
  }
  sockets.Drain(got);
  // Proves that the run did go through kBlocked and resumed, not that everything fitted into the
  // socket at once.
  EXPECT_GT(blocked, 0);
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
}

TEST(SendfileWriter, TurnsOverOnceTheBudgetIsSpent) {
  FileBody body(tempFile(pattern(10000)));
  body.AddRange(0, 10000);
  SocketPair sockets;
  SendfileWriter writer("", body);
  // The head is empty, so the whole budget goes to the file range: min(10000, 1000) bytes in one
  // sendfile call.
  EXPECT_EQ(writer.Send(sockets.writer, 1000), SendfileWriter::Progress::kTurnOver);
  std::string got;
  sockets.Drain(got);
  EXPECT_EQ(got.size(), 1000u);
}

// The length is announced in the head before the body goes: a file that is shorter by
// then cannot be sent, and the connection must end.
TEST(SendfileWriter, AFileThatShrankFails) {
  auto fd = tempFile(pattern(1000));
  // The number stays valid after the move, since body then owns the same descriptor; it is kept to
  // truncate the file behind the body's back.
  const int raw = fd.Get();
  FileBody body(std::move(fd));
  body.AddRange(0, 1000);
  ASSERT_EQ(::ftruncate(raw, 500), 0);
  SocketPair sockets;
  SendfileWriter writer("", body);
  auto progress = SendfileWriter::Progress::kTurnOver;
  // The first 500 bytes still go out; the failure comes when sendfile finds nothing at offset 500.
  // Draining between calls keeps a full socket from hiding it.
  for (int i = 0; i < 10 && progress != SendfileWriter::Progress::kFailed; ++i) {
    progress = writer.Send(sockets.writer, 1u << 20);
    std::string ignored;
    sockets.Drain(ignored);
  }
  EXPECT_EQ(progress, SendfileWriter::Progress::kFailed);
}

TEST(FileChunks, ReadsOneChunkAtATimeAndRefusesAShrunkFile) {
  const std::string content = pattern(2500);
  auto fd = tempFile(content);
  const int raw = fd.Get();
  FileBody body(std::move(fd));
  body.AddText("<");
  body.AddRange(0, 2500);
  FileChunks chunks(body, 1000);
  std::string got;
  for (uint64_t pos = 0;;) {
    auto chunk = chunks.ReadAt(pos);
    ASSERT_TRUE(chunk) << chunk.error().Text();
    if (chunk->empty()) break;
    EXPECT_LE(chunk->size(), 1000u);
    got.append(chunk->data(), chunk->size());
    pos += chunk->size();
  }
  EXPECT_EQ(got, "<" + content);

  ASSERT_EQ(::ftruncate(raw, 1500), 0);
  // The text takes one byte, so this chunk needs file bytes 0 to 998, while the one at 1000 needs
  // 999 to 1998 and runs past the new end at 1500.
  EXPECT_TRUE(chunks.ReadAt(0));  // still within what is left
  EXPECT_FALSE(chunks.ReadAt(1000));
}

}  // namespace
}  // namespace serverkit::http::engine
