/*
 * Sends file-backed bodies either straight to a plain socket or as chunks read into memory. Send
 * can be resumed: its counters record how far the head, the segments and the bytes of the current
 * segment have gone, so each call goes on where the last stopped. ReadAt keeps no position; the
 * caller passes one in and advances it.
 */
#include "serverkit/http/engine/body_writers.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace serverkit::http::engine {

SendfileWriter::Progress SendfileWriter::Send(int sock, size_t budget) {
  const auto& segments = body_->Segments();
  while (true) {
    ssize_t n = 0;
    if (head_sent_ < head_.size()) {
      n = ::send(sock, head_.data() + head_sent_, head_.size() - head_sent_,
                 MSG_NOSIGNAL | MSG_MORE);
      if (n > 0) head_sent_ += static_cast<size_t>(n);
    } else if (segment_ < segments.size()) {
      const auto& seg = segments[segment_];
      if (seg.from_file) {
        off_t offset = static_cast<off_t>(seg.offset + segment_sent_);
        const auto count =
            static_cast<size_t>(std::min<uint64_t>(seg.length - segment_sent_, budget));
        n = ::sendfile(sock, body_->Fd(), &offset, count);
        // The file became shorter than the length already announced.
        if (n == 0) return Progress::kFailed;
      } else {
        const bool more = segment_ + 1 < segments.size();
        n = ::send(sock, seg.text.data() + segment_sent_, seg.text.size() - segment_sent_,
                   MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      }
      if (n > 0) {
        segment_sent_ += static_cast<uint64_t>(n);
        if (segment_sent_ == seg.Size()) {
          ++segment_;
          segment_sent_ = 0;
        }
      }
    } else {
      return Progress::kDone;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Progress::kFailed;
      return Progress::kBlocked;
    }
    // Leaving here keeps the remaining budget above zero; a zero count would make sendfile return
    // 0, which reads as a shrunken file. If these were the last bytes, the next call reports
    // kDone.
    if (static_cast<size_t>(n) >= budget) return Progress::kTurnOver;
    budget -= static_cast<size_t>(n);
  }
}

Result<std::span<const char>> FileChunks::ReadAt(uint64_t pos) {
  // pos must not exceed the body's size, or this unsigned subtraction wraps.
  const uint64_t left = body_->Size() - pos;
  if (left == 0) return std::span<const char>();
  const auto want = static_cast<size_t>(std::min<uint64_t>(left, chunk_size_));
  // Later reads must not be larger than the first, so reading starts at the front: 2501 bytes by
  // 1000 take 1000, 1000 and 501.
  if (!buffer_) buffer_.reset(new char[want]);
  auto got = body_->Read(pos, std::span<char>(buffer_.get(), want));
  if (!got) return Fail(std::move(got).error());
  if (*got != want) return Fail("read file body: the file ended before its range");
  return std::span<const char>(buffer_.get(), want);
}

}  // namespace serverkit::http::engine
