#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "serverkit/error/error.h"
#include "serverkit/file/unique_fd.h"

namespace serverkit::http {

// A response body that comes from an open file and is never read whole: a list of
// segments, each either bytes kept in memory (the part headers of a multipart answer)
// or a range of the file. The engine sends file ranges with sendfile(2) on plain
// connections and in chunks through Read() elsewhere; a protocol that frames data
// itself can pull the body chunk by chunk through Read() as well.
class FileBody {
 public:
  struct Segment {
    std::string text;     // the bytes, when !from_file
    uint64_t offset = 0;  // the file range, when from_file
    uint64_t length = 0;
    bool from_file = false;

    uint64_t Size() const { return from_file ? length : text.size(); }
  };

  explicit FileBody(file::UniqueFd fd) : fd_(std::move(fd)) {}

  void AddText(std::string text);
  void AddRange(uint64_t offset, uint64_t length);

  int Fd() const { return fd_.Get(); }
  // The body's length: the sum of its segments.
  uint64_t Size() const { return size_; }
  const std::vector<Segment>& Segments() const { return segments_; }

  // Copies the body's bytes from position pos on into out, across segments, and
  // returns how many: out.size() unless the body ends first, 0 at its end. A file that
  // has become shorter than its ranges is an error, since the length is promised.
  [[nodiscard]] Result<size_t> Read(uint64_t pos, std::span<char> out) const;

 private:
  file::UniqueFd fd_;
  std::vector<Segment> segments_;
  uint64_t size_ = 0;
};

}  // namespace serverkit::http
