#pragma once

#include <archive.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serverkit/error/error.h"
#include "service/transfer/import.h"

// Reading an import's archive, and the checks that refuse it whole before anything is
// written: its limits, a compressed stream cut short, a tar without its end blocks.
// Refusals carry BindDataFailed.
namespace marrow::service {

// More entries than this, and the archive is refused.
inline constexpr size_t kImportMaxEntries = 20000;
// The size of each read of the archive and of its entries' data.
inline constexpr size_t kImportReadBlock = size_t{64} * 1024;

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ReadArchivePtr = std::unique_ptr<archive, ReadArchiveFree>;

// A refusal of the import: text, with BindDataFailed.
serverkit::Error ImportRefusal(std::string text);
// "the archive cannot be read: " and libarchive's word on why.
serverkit::Error ArchiveBroken(archive* a);
// Whether the archive a reads is of format (ARCHIVE_FORMAT_ZIP, ARCHIVE_FORMAT_TAR),
// known once its first header is read.
bool IsArchiveFormat(archive* a, int format);

// The request's archive opened for reading: a tar (plain, gzip or xz) or a zip, which
// is read through its central directory.
[[nodiscard]] serverkit::Result<ReadArchivePtr> OpenImportArchive(const ImportRequest& r);

// What an archive unpacks to, against the limits on its total and on its ratio to the
// bytes read (a compression bomb), as it is read.
class UnpackedBytes {
 public:
  [[nodiscard]] serverkit::Status Add(archive* a, uint64_t n);

 private:
  uint64_t total_ = 0;
};

// A compressed archive read to the end of its stream, against the limits; nothing to
// check for one that is not compressed.
[[nodiscard]] serverkit::Status CheckCompressedStream(const ImportRequest& r);
// At the end of the entries of a: a tar must end with its end blocks.
[[nodiscard]] serverkit::Status CheckTarEnd(archive* a);

}  // namespace marrow::service
