#include "service/transfer/zip_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/base/codes.h"
#include "serverkit/file/unique_fd.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
using serverkit::file::UniqueFd;

// The records of the zip format (APPNOTE 4.3), by their signatures and fixed sizes.
constexpr std::string_view kLocalSig = "PK\x03\x04";
constexpr std::string_view kCentralSig = "PK\x01\x02";
constexpr std::string_view kEndSig = "PK\x05\x06";
constexpr std::string_view kEnd64Sig = "PK\x06\x06";
constexpr std::string_view kLocatorSig = "PK\x06\x07";
constexpr std::string_view kDescriptorSig = "PK\x07\x08";
constexpr size_t kLocalBytes = 30;
constexpr size_t kCentralBytes = 46;
constexpr size_t kEndBytes = 22;
constexpr size_t kLocatorBytes = 20;
constexpr size_t kEnd64Bytes = 56;
// A descriptor, after its signature: the checksum and two sizes of 4 bytes, or of 8.
constexpr uint64_t kDescriptorBytes = 12;
constexpr uint64_t kDescriptor64Bytes = 20;
// The end record sits in the last 64 KiB + 22 bytes: its comment is at most 65535.
constexpr uint64_t kEndSearchBytes = kEndBytes + 0xffff;
constexpr uint32_t kFull32 = 0xffffffff;
constexpr uint16_t kZip64Tag = 0x0001;
constexpr uint16_t kLengthAtEnd = 1U << 3;  // sizes and checksum in a descriptor after the data

serverkit::Error damaged(std::string_view why) {
  return serverkit::Error(fmt::format("the archive cannot be read: {}", why),
                          &model::base::BindDataFailed);
}

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8U);
}
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16U;
}
uint64_t le64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(le32(b, at)) | static_cast<uint64_t>(le32(b, at + 4)) << 32U;
}

// The archive's bytes, in memory or read from its file. A view from a file is good
// until the next read.
class Bytes {
 public:
  Bytes(std::string_view data, const std::string& path) : data_(data), size_(data.size()) {
    if (path.empty()) return;
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    size_ = fd_ && ::fstat(fd_.Get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  uint64_t Size() const { return size_; }

  // n bytes at offset; none when the archive ends before them.
  std::optional<std::string_view> At(uint64_t offset, uint64_t n) {
    if (offset > size_ || n > size_ - offset) return std::nullopt;
    if (!fd_) return data_.substr(offset, n);
    buf_.resize(n);
    for (size_t done = 0; done < n;) {
      const ssize_t k =
          ::pread(fd_.Get(), buf_.data() + done, n - done, static_cast<off_t>(offset + done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return std::nullopt;
      done += static_cast<size_t>(k);
    }
    return std::string_view(buf_);
  }

 private:
  std::string_view data_;
  UniqueFd fd_;
  uint64_t size_;
  std::string buf_;
};

// Where the central directory lies, as the end records tell.
struct Directory {
  uint64_t start = 0;  // in the file
  uint64_t size = 0;
  uint64_t entries = 0;
  int64_t shift = 0;  // added to the offsets it gives: bytes put before the zip
};

Result<Directory> findDirectory(Bytes& bytes) {
  const uint64_t size = bytes.Size();
  if (size < kEndBytes) return Fail(damaged("the zip has no end record (cut short?)"));
  const uint64_t tail_start = size > kEndSearchBytes ? size - kEndSearchBytes : 0;
  auto tail = bytes.At(tail_start, size - tail_start);
  if (!tail) return Fail(damaged("the zip cannot be read"));
  // The last end record, as libarchive takes it.
  const size_t at = tail->substr(0, tail->size() - kEndBytes + kEndSig.size()).rfind(kEndSig);
  if (at == std::string_view::npos) {
    return Fail(damaged("the zip has no central directory at its end (cut short?)"));
  }
  const std::string_view end = tail->substr(at, kEndBytes);
  const uint64_t end_at = tail_start + at;
  if (le16(end, 4) != 0 || le16(end, 6) != 0 || le16(end, 8) != le16(end, 10)) {
    return Fail(damaged("a zip in several parts"));
  }
  if (end_at + kEndBytes + le16(end, 20) > size) {
    return Fail(damaged("the zip's end record is cut short"));
  }
  Directory d{.size = le32(end, 12), .entries = le16(end, 10)};
  const uint64_t offset = le32(end, 16);
  // A zip64 end record, when its locator stands just before the end record.
  std::optional<std::string_view> locator;
  if (at >= kLocatorBytes) locator = tail->substr(at - kLocatorBytes, kLocatorBytes);
  if (locator && locator->starts_with(kLocatorSig)) {
    const uint64_t end64_at = le64(*locator, 8);
    if (le32(*locator, 4) != 0 || le32(*locator, 16) != 1) {
      return Fail(damaged("a zip in several parts"));
    }
    auto end64 = bytes.At(end64_at, kEnd64Bytes);
    if (!end64 || !end64->starts_with(kEnd64Sig)) {
      return Fail(damaged("the zip64 end record is not where its locator says"));
    }
    if (le32(*end64, 16) != 0 || le32(*end64, 20) != 0 || le64(*end64, 24) != le64(*end64, 32)) {
      return Fail(damaged("a zip in several parts"));
    }
    d.entries = le64(*end64, 32);
    d.size = le64(*end64, 40);
    d.start = le64(*end64, 48);
    if (d.start > end64_at || d.size != end64_at - d.start) {
      return Fail(damaged("the zip's central directory is not where its end record says"));
    }
    return d;
  }
  // Without zip64 the directory ends where the end record begins; bytes put before
  // the zip (a self-extracting program) move it, and every offset, by as much.
  if (d.size > end_at || offset > end_at - d.size) {
    return Fail(damaged("the zip's central directory is not where its end record says"));
  }
  d.start = end_at - d.size;
  d.shift = static_cast<int64_t>(d.start - offset);
  return d;
}

// One entry as the central directory gives it.
struct Named {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t packed = 0;
  uint64_t unpacked = 0;
  uint64_t local = 0;  // where its local header is, in the file
};

// The zip64 values of a directory record: those its 32-bit fields mark as full, in
// their order.
bool readZip64(std::string_view extra, Named& e, bool unpacked, bool packed, bool local) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t tag = le16(extra, at);
    const uint16_t n = le16(extra, at + 2);
    at += 4;
    if (n > extra.size() - at) return false;
    if (tag == kZip64Tag) {
      const std::string_view v = extra.substr(at, n);
      size_t i = 0;
      for (auto [wanted, field] : {std::pair{unpacked, &e.unpacked}, std::pair{packed, &e.packed},
                                   std::pair{local, &e.local}}) {
        if (!wanted) continue;
        if (i + 8 > v.size()) return false;
        *field = le64(v, i);
        i += 8;
      }
      return true;
    }
    at += n;
  }
  return !unpacked && !packed && !local;
}

}  // namespace

Status CheckZipDirectory(std::string_view data, const std::string& path, size_t max_entries) {
  Bytes bytes(data, path);
  auto dir = findDirectory(bytes);
  if (!dir) return Fail(std::move(dir.error()));
  if (dir->entries > max_entries) {
    return Fail(serverkit::Error(fmt::format("the archive holds more than {} entries", max_entries),
                                 &model::base::BindDataFailed));
  }
  std::vector<Named> named;
  named.reserve(dir->entries);
  uint64_t at = dir->start;
  const uint64_t dir_end = dir->start + dir->size;
  while (at < dir_end) {
    if (named.size() == dir->entries) {
      return Fail(damaged("the zip's central directory holds more than its end record counts"));
    }
    auto fixed = bytes.At(at, kCentralBytes);
    if (!fixed || at + kCentralBytes > dir_end || !fixed->starts_with(kCentralSig)) {
      return Fail(damaged("the zip's central directory is damaged"));
    }
    Named e{.method = le16(*fixed, 10),
            .crc = le32(*fixed, 16),
            .packed = le32(*fixed, 20),
            .unpacked = le32(*fixed, 24),
            .local = le32(*fixed, 42)};
    const uint64_t name_len = le16(*fixed, 28);
    const uint64_t extra_len = le16(*fixed, 30);
    const uint64_t record = kCentralBytes + name_len + extra_len + le16(*fixed, 32);
    const bool unpacked64 = e.unpacked == kFull32;
    const bool packed64 = e.packed == kFull32;
    const bool local64 = e.local == kFull32;
    auto rest = bytes.At(at + kCentralBytes, name_len + extra_len);
    if (!rest || record > dir_end - at) {
      return Fail(damaged("the zip's central directory is damaged"));
    }
    e.name = std::string(rest->substr(0, name_len));
    if (!readZip64(rest->substr(name_len), e, unpacked64, packed64, local64)) {
      return Fail(damaged("the zip's central directory is damaged"));
    }
    e.local += static_cast<uint64_t>(dir->shift);
    named.push_back(std::move(e));
    at += record;
  }
  if (named.size() != dir->entries) {
    return Fail(
        damaged("the zip's central directory holds fewer entries than its end record counts"));
  }
  // Each entry's local header, and the span of the file it takes.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(named.size());
  for (const Named& e : named) {
    const std::string shown =
        fmt::format("entry {} of the zip disagrees with its central directory", e.name);
    auto fixed = bytes.At(e.local, kLocalBytes);
    if (!fixed || e.local + kLocalBytes > dir->start || !fixed->starts_with(kLocalSig)) {
      return Fail(
          damaged(fmt::format("the zip's central directory names {} where no entry is", e.name)));
    }
    const uint16_t flags = le16(*fixed, 6);
    const uint16_t method = le16(*fixed, 8);
    const uint32_t crc = le32(*fixed, 14);
    const uint32_t packed = le32(*fixed, 18);
    const uint32_t unpacked = le32(*fixed, 22);
    const uint64_t name_len = le16(*fixed, 26);
    const uint64_t data_at = e.local + kLocalBytes + name_len + le16(*fixed, 28);
    auto name = bytes.At(e.local + kLocalBytes, name_len);
    if (!name || *name != e.name) return Fail(damaged(shown + " (its name)"));
    if (method != e.method) return Fail(damaged(shown + " (its compression)"));
    if (crc != 0 && crc != e.crc) return Fail(damaged(shown + " (its checksum)"));
    if ((packed != 0 && packed != kFull32 && packed != e.packed) ||
        (unpacked != 0 && unpacked != kFull32 && unpacked != e.unpacked)) {
      return Fail(damaged(shown + " (its size)"));
    }
    if (data_at > dir->start || e.packed > dir->start - data_at) {
      return Fail(
          damaged(fmt::format("entry {} of the zip runs into its central directory", e.name)));
    }
    uint64_t end = data_at + e.packed;
    if ((flags & kLengthAtEnd) != 0) {
      // The descriptor after the data: its signature is optional, its checksum is not.
      auto sig = bytes.At(end, kDescriptorSig.size());
      if (sig && *sig == kDescriptorSig) end += kDescriptorSig.size();
      // Its sizes take 4 bytes each, or 8 in a zip64 entry.
      auto descriptor = end <= dir->start
                            ? bytes.At(end, std::min(kDescriptor64Bytes, dir->start - end))
                            : std::nullopt;
      if (!descriptor || descriptor->size() < kDescriptorBytes) {
        return Fail(
            damaged(fmt::format("entry {} of the zip runs into its central directory", e.name)));
      }
      if (le32(*descriptor, 0) != e.crc) return Fail(damaged(shown + " (its checksum)"));
      const bool narrow = le32(*descriptor, 4) == (e.packed & kFull32) &&
                          le32(*descriptor, 8) == (e.unpacked & kFull32);
      const bool wide = descriptor->size() == kDescriptor64Bytes &&
                        le64(*descriptor, 4) == e.packed && le64(*descriptor, 12) == e.unpacked;
      if (!narrow && !wide) return Fail(damaged(shown + " (its size)"));
      end += narrow ? kDescriptorBytes : kDescriptor64Bytes;
    }
    spans.emplace_back(e.local, end);
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) {
      return Fail(damaged("the zip's entries overlap"));
    }
  }
  return {};
}

bool BeginsAsZip(std::string_view data, const std::string& path) {
  Bytes bytes(data, path);
  auto head = bytes.At(0, kLocalSig.size());
  return head && *head == kLocalSig;
}

}  // namespace marrow::service
