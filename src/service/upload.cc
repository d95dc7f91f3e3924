#include "service/upload.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/log/log.h"
#include "service/conversion_budget.h"
#include "service/document_lock.h"
#include "service/history_record.h"
#include "service/paths.h"
#include "service/search.h"
#include "utils/files.h"

namespace marrow::service {

markdown::ConverterOptions UploadConverterOptions;

namespace {

using serverkit::Fail;
using serverkit::Status;
namespace codes = model::base;

Status withCode(serverkit::Error err, const serverkit::RetCode& code) {
  return Fail(std::move(err).WithCode(&code));
}

// A write that failed: SaveFileFailed, unless a symbolic link led it out of the
// library, which is refused like any other path outside it.
Status saveFailed(serverkit::Error err, std::string_view requested) {
  if (serverkit::file::LeadsOut(err)) return Fail(PathRefused(requested));
  return withCode(std::move(err), codes::SaveFileFailed);
}

}  // namespace

std::string UploadName(std::string_view filename) {
  if (filename.empty()) return ".";
  while (filename.size() > 1 && filename.back() == '/') filename.remove_suffix(1);
  if (filename == "/") return "/";
  const size_t slash = filename.rfind('/');
  return std::string(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
}

namespace {

Status storeSource(std::string_view filePath, const std::string& name,
                   const std::string& source_path, const std::string& requested,
                   std::string_view source, const StoreOptions& options);

Status store(const serverkit::http::FormFile& file, std::string_view filePath) {
  // Nothing uses the absolute path; a working directory that is gone is still an error.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return withCode(serverkit::SystemError("getwd", ".", errno), codes::UnknownError);
  }
  const std::string name = UploadName(file.filename);
  auto source_path = ConfineEntry(filePath, name);
  if (!source_path) return Fail(std::move(source_path.error()));
  const std::string requested = RequestedPath(filePath, name);
  if (Status named = CheckNewName(requested); !named) return named;

  // The conversion's memory is booked before any of it is taken, and held until both
  // files are written.
  auto booking = Conversions().Book(file.size);
  if (!booking) return withCode(std::move(booking.error()), codes::ParseMarkdownFailed);

  // Read once, after the whole form arrived; nothing is stored from partial content.
  // A part kept in memory is used where it lies rather than copied.
  std::string spilled;
  if (!file.temp_path.empty()) {
    auto read = file.ReadAll();
    if (!read) return withCode(std::move(read.error()), codes::UnknownError);
    spilled = std::move(*read);
  }
  const std::string_view source = file.temp_path.empty() ? file.data : spilled;
  return storeSource(filePath, name, *source_path, requested, source, {});
}

}  // namespace

namespace {

// Converts and writes one document whose name was checked (source_path its confined
// disk path), then ranks it, records it and indexes it.
Status storeSource(std::string_view filePath, const std::string& name,
                   const std::string& source_path, const std::string& requested,
                   std::string_view source, const StoreOptions& options) {
  auto html = markdown::ConvertMarkdown(source, UploadConverterOptions);
  if (!html) return withCode(std::move(html.error()), codes::ParseMarkdownFailed);

  // Each file is replaced whole, so a reader never sees half a document and a failed
  // write leaves the previous version in place. Concurrent uploads of one name take
  // turns from here on, so the source and HTML stored are always one upload's pair.
  const serverkit::file::Tree& tree = ContentTree();
  const DocumentLock held(source_path);
  const std::string kept = LibraryRelative(source_path);
  if (options.record) RecordBefore({kept});
  const std::string parent = source_path.substr(0, source_path.rfind('/'));
  if (auto st = tree.MkdirAll(parent, 0750); !st)
    return saveFailed(std::move(st.error()), requested);
  if (auto st = utils::WriteFileAtomic(tree, source_path, source, 0666); !st) {
    return saveFailed(std::move(st.error()), requested);
  }
  if (auto st = utils::WriteFileAtomic(tree, htmlPath(filePath, name), *html, 0755); !st) {
    return saveFailed(std::move(st.error()), requested);
  }

  auto ordered = model::LoadOrderedFile(tree, orderedPath(filePath));
  if (!ordered) return saveFailed(std::move(ordered.error()), requested);
  ordered->AddFile(name);
  if (auto st = ordered->Save(); !st) return saveFailed(std::move(st.error()), requested);
  if (options.record)
    (void)RecordAfter(options.action, {kept, LibraryRelative(orderedPath(filePath))});
  // Findable by the time the request answers; an index that cannot be written is
  // brought up to date by the next full pass.
  if (!options.index) return {};
  if (auto st = IndexDocument(filePath, name, source); !st) MKB_LOG_ERROR("{}", st.error().Text());
  return {};
}

}  // namespace

Status StoreDocument(std::string_view filePath, const std::string& name, std::string_view source,
                     const StoreOptions& options) {
  auto source_path = ConfineEntry(filePath, name);
  if (!source_path) return Fail(std::move(source_path.error()));
  const std::string requested = RequestedPath(filePath, name);
  if (Status named = CheckNewName(requested); !named) return named;
  auto booking = Conversions().Book(source.size());
  if (!booking) return withCode(std::move(booking.error()), codes::ParseMarkdownFailed);
  return storeSource(filePath, name, *source_path, requested, source, options);
}

Status Upload(const serverkit::http::FormFile& file, std::string_view filePath) {
  Status st = store(file, filePath);
  // A conversion's parse tree is many times the document. Freed on a worker thread,
  // it would stay in that thread's malloc arena and add to the next upload's peak on
  // another thread; hand it back to the system now.
  ::malloc_trim(0);
  return st;
}

}  // namespace marrow::service
