#include "service/transfer/import_archive.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/base/codes.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Status;

// The limits on what an archive unpacks to. Past kMaxRatio unpacked bytes per archive
// byte read, an archive is taken for a bomb, once it has unpacked more than the floor
// (Markdown packs some 5 to 10 times).
constexpr uint64_t kMaxTotalBytes = uint64_t{4} << 30;
constexpr uint64_t kMaxRatio = 200;
constexpr uint64_t kRatioFloor = uint64_t{64} << 20;
constexpr int64_t kTarBlock = 512;

int openSource(archive* a, const ImportRequest& r) {
  return r.path.empty() ? archive_read_open_memory(a, r.data.data(), r.data.size())
                        : archive_read_open_filename(a, r.path.c_str(), kImportReadBlock);
}

}  // namespace

serverkit::Error ImportRefusal(std::string text) {
  return serverkit::Error(std::move(text), &model::base::BindDataFailed);
}

serverkit::Error ArchiveBroken(archive* a) {
  const char* why = archive_error_string(a);
  return ImportRefusal(
      fmt::format("the archive cannot be read: {}", why != nullptr ? why : "it is damaged"));
}

bool IsArchiveFormat(archive* a, int format) {
  return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == format;
}

// A zip is read through its central directory (the archive is in memory or in a
// file, so it can seek): one cut short, which has none, is no zip to it.
serverkit::Result<ReadArchivePtr> OpenImportArchive(const ImportRequest& r) {
  ReadArchivePtr a(archive_read_new());
  if (!a) return Fail("out of memory");
  archive_read_support_format_zip_seekable(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  if (openSource(a.get(), r) != ARCHIVE_OK) return Fail(ArchiveBroken(a.get()));
  return a;
}

Status UnpackedBytes::Add(archive* a, uint64_t n) {
  total_ += n;
  if (total_ > kMaxTotalBytes) {
    return Fail(
        ImportRefusal(fmt::format("the archive unpacks to more than {} bytes", kMaxTotalBytes)));
  }
  const auto read = static_cast<uint64_t>(archive_filter_bytes(a, -1));
  if (total_ > kRatioFloor && total_ > kMaxRatio * std::max<uint64_t>(read, 1)) {
    return Fail(ImportRefusal(fmt::format(
        "the archive unpacks to more than {} times its size: taken for a compression bomb",
        kMaxRatio)));
  }
  return {};
}

// The tar reader stops at the tar's own end, before an xz stream's index and footer or
// a gzip trailer, so a stream cut short there would pass, and the entries it skips
// would unpack unmetered: the stream is read whole first.
Status CheckCompressedStream(const ImportRequest& r) {
  ReadArchivePtr a(archive_read_new());
  if (!a) return Fail("out of memory");
  archive_read_support_format_raw(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  // Not compressed, or not read at all: the archive's own reading tells.
  if (openSource(a.get(), r) != ARCHIVE_OK || archive_filter_count(a.get()) < 2) return {};
  archive_entry* e = nullptr;
  if (archive_read_next_header(a.get(), &e) != ARCHIVE_OK) return Fail(ArchiveBroken(a.get()));
  UnpackedBytes unpacked;
  std::vector<char> buf(kImportReadBlock);
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) return Fail(ArchiveBroken(a.get()));
    if (auto st = unpacked.Add(a.get(), static_cast<uint64_t>(n)); !st) return st;
  }
}

// libarchive takes a tar that stops after an entry for a whole one (some writers leave
// out the end blocks), so a tar cut there would pass: the end needs one zero block.
Status CheckTarEnd(archive* a) {
  if (!IsArchiveFormat(a, ARCHIVE_FORMAT_TAR)) return {};
  if (archive_filter_bytes(a, 0) - archive_read_header_position(a) >= kTarBlock) return {};
  return Fail(ImportRefusal(
      "the archive cannot be read: the tar ends without its end blocks (cut short?)"));
}

}  // namespace marrow::service
