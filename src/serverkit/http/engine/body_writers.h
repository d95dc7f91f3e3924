#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/http/file_body.h"

namespace serverkit::http::engine {

// Sends a response head and a file body on a plain TCP socket without copying the
// file through user space: the head and in-memory segments with send(), file ranges
// with sendfile() straight from the page cache. MSG_MORE keeps the head in the same
// packet as the first data. The socket must be non-blocking; the caller waits for it
// to take more whenever Send() says so.
class SendfileWriter {
 public:
  enum class Progress {
    kDone,      // head and body are out
    kBlocked,   // the socket is full: call again once it can take more
    kTurnOver,  // budget bytes went out: call again after the thread's other work
    kFailed,    // the connection failed, or the file shrank below its announced length
  };

  // head must outlive the writer.
  SendfileWriter(std::string_view head, const FileBody& body) : head_(head), body_(&body) {}

  // Sends what the socket takes, in one go at most about budget bytes, so a client that
  // reads as fast as the disk delivers does not keep its thread from other connections.
  Progress Send(int sock, size_t budget);

 private:
  std::string_view head_;
  const FileBody* body_;
  size_t head_sent_ = 0;
  size_t segment_ = 0;
  uint64_t segment_sent_ = 0;
};

// A file body read one chunk at a time into one buffer, for connections that encrypt
// or frame what they send and so cannot use sendfile().
class FileChunks {
 public:
  FileChunks(const FileBody& body, size_t chunk_size) : body_(&body), chunk_size_(chunk_size) {}

  uint64_t Size() const { return body_->Size(); }

  // The body's bytes from pos on, one chunk of them or what is left if less, read into
  // the buffer the previous result pointed into. Empty at the body's end. An error when
  // the file cannot be read or ended before its announced length.
  [[nodiscard]] Result<std::span<const char>> ReadAt(uint64_t pos);

 private:
  const FileBody* body_;
  size_t chunk_size_;
  // Allocated at the first read, as large as that read (the largest), and left
  // uninitialised: reads fill it.
  std::unique_ptr<char[]> buffer_;
};

}  // namespace serverkit::http::engine
