/*
 * Keeps a body as a sequence of in-memory texts and file ranges and copies out any stretch of it
 * by position. Read walks the segments from the start, so body positions follow the order in which
 * they were added.
 */
#include "serverkit/http/file_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace serverkit::http {

void FileBody::AddText(std::string text) {
  if (text.empty()) return;
  size_ += text.size();
  segments_.push_back(Segment{.text = std::move(text)});
}

void FileBody::AddRange(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  size_ += length;
  segments_.push_back(Segment{.offset = offset, .length = length, .from_file = true});
}

Result<size_t> FileBody::Read(uint64_t pos, std::span<char> out) const {
  size_t done = 0;
  uint64_t seg_start = 0;
  for (const auto& seg : segments_) {
    if (done == out.size()) break;
    const uint64_t seg_end = seg_start + seg.Size();
    if (pos >= seg_end) {
      seg_start = seg_end;
      continue;
    }
    // With 10 bytes of text before a range at file offset 100, pos 14 gives within 4 and reads
    // from offset 104.
    const uint64_t within = pos - seg_start;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(seg.Size() - within, out.size() - done));
    if (!seg.from_file) {
      std::memcpy(out.data() + done, seg.text.data() + within, want);
    } else {
      size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(fd_.Get(), out.data() + done + got, want - got,
                                  static_cast<off_t>(seg.offset + within + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(Error("read file body: " + ErrnoText(errno), nullptr, errno));
        }
        // A short pread is continued, but zero means end of file and would otherwise repeat
        // forever.
        if (n == 0) return Fail("read file body: the file ended before its range");
        got += static_cast<size_t>(n);
      }
    }
    done += want;
    pos += want;
    seg_start = seg_end;
  }
  // Falls short of out.size() only when the body ends first.
  return done;
}

}  // namespace serverkit::http
