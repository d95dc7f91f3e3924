#include "service/upload.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/log/log.h"
#include "serverkit/utils/cores.h"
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

// One document, converted and written to temporary files, not yet in place.
struct Staged {
  std::string source_path;  // confined
  std::string requested;    // as errors name it
  std::optional<utils::StagedWrite> source;
  std::optional<utils::StagedWrite> html;
};

// Confines and checks the name of a document to be stored.
Status checkName(std::string_view filePath, const std::string& name, Staged& staged) {
  auto source_path = ConfineEntry(filePath, name);
  if (!source_path) return Fail(std::move(source_path.error()));
  staged.source_path = std::move(*source_path);
  staged.requested = RequestedPath(filePath, name);
  return CheckNewName(staged.requested);
}

// Converts a checked document (its conversion booked) and writes its source and HTML
// to temporary files beside where they go, unsynced. Each file is replaced whole when
// it goes into place, so a reader never sees half a document and a failure leaves the
// previous version there.
Status convertAndStage(std::string_view filePath, const std::string& name, std::string_view source,
                       Staged& staged) {
  std::string html;
  {
    auto converted = markdown::ConvertMarkdown(source, UploadConverterOptions);
    if (!converted) return withCode(std::move(converted.error()), codes::ParseMarkdownFailed);
    html = std::move(*converted);
  }
  const serverkit::file::Tree& tree = ContentTree();
  const std::string parent = staged.source_path.substr(0, staged.source_path.rfind('/'));
  if (auto st = tree.MkdirAll(parent, 0750); !st)
    return saveFailed(std::move(st.error()), staged.requested);
  auto written = utils::StageFileAtomic(tree, staged.source_path, source, 0666);
  if (!written) return saveFailed(std::move(written.error()), staged.requested);
  staged.source.emplace(std::move(*written));
  auto written_html = utils::StageFileAtomic(tree, htmlPath(filePath, name), html, 0755);
  if (!written_html) return saveFailed(std::move(written_html.error()), staged.requested);
  staged.html.emplace(std::move(*written_html));
  return {};
}

// Renames a staged document's pair into place. Concurrent stores of one name take
// turns here (the caller holds its DocumentLock), so the source and HTML in place are
// always one store's pair.
Status commitPair(Staged& staged) {
  Status st = staged.source->Commit();
  if (st) st = staged.html->Commit();
  if (!st) return saveFailed(std::move(st.error()), staged.requested);
  return {};
}

// Stores one document whose name was checked: in place, synced, ranked, recorded and
// indexed.
Status storeSource(std::string_view filePath, const std::string& name, Staged& staged,
                   std::string_view source) {
  if (Status st = convertAndStage(filePath, name, source, staged); !st) return st;
  for (const utils::StagedWrite* w : {&*staged.source, &*staged.html}) {
    if (Status st = w->Sync(); !st) return saveFailed(std::move(st.error()), staged.requested);
  }
  const DocumentLock held(staged.source_path);
  const std::string kept = LibraryRelative(staged.source_path);
  RecordBefore({kept});
  if (Status st = commitPair(staged); !st) return st;
  // Makes the renames durable; both files are in place for every reader already.
  (void)staged.source->SyncDirectory();

  auto ordered = model::LoadOrderedFile(ContentTree(), orderedPath(filePath));
  if (!ordered) return saveFailed(std::move(ordered.error()), staged.requested);
  ordered->AddFile(name);
  if (auto st = ordered->Save(); !st) return saveFailed(std::move(st.error()), staged.requested);
  (void)RecordAfter("upload", {kept, LibraryRelative(orderedPath(filePath))});
  // Findable by the time the request answers; an index that cannot be written is
  // brought up to date by the next full pass.
  if (auto st = IndexDocument(filePath, name, source); !st) MKB_LOG_ERROR("{}", st.error().Text());
  return {};
}

Status store(const serverkit::http::FormFile& file, std::string_view filePath) {
  // Nothing uses the absolute path; a working directory that is gone is still an error.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return withCode(serverkit::SystemError("getwd", ".", errno), codes::UnknownError);
  }
  const std::string name = UploadName(file.filename);
  Staged staged;
  if (Status named = checkName(filePath, name, staged); !named) return named;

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
  return storeSource(filePath, name, staged, source);
}

}  // namespace

namespace {

// A batch's sync and its ordering files cost the same for few documents as for
// many, so it takes many: up to 256 documents or 16 MiB of source. Four descriptors
// stay open per document until its files are renamed, so it takes no more than a
// sixteenth of the process's limit on them.
constexpr size_t kBatchDocuments = 256;
constexpr uint64_t kBatchBytes = 16u << 20;

size_t batchDocuments() {
  static const size_t documents = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return size_t{8};
    if (limit.rlim_cur == RLIM_INFINITY) return kBatchDocuments;
    return std::clamp<size_t>(limit.rlim_cur / 16, 8, kBatchDocuments);
  }();
  return documents;
}

}  // namespace

struct DocumentBatch::Queued {
  std::string folder;
  std::string name;
  std::string source;
  Done done;
  Status outcome;  // of the staging
  Staged staged;
};

DocumentBatch::DocumentBatch() = default;
DocumentBatch::~DocumentBatch() {
  if (placer_.joinable()) placer_.join();
}

Status DocumentBatch::Add(std::string_view filePath, std::string name, std::string source,
                          Done done) {
  queued_bytes_ += source.size();
  queued_.push_back(
      {std::string(filePath), std::move(name), std::move(source), std::move(done), {}, {}});
  if (queued_.size() < batchDocuments() && queued_bytes_ < kBatchBytes) return {};
  return send();
}

// Converts and stages every document of batch, on several threads: conversion is most
// of the work, and each document's is its own.
void DocumentBatch::stageAll(std::vector<Queued>& batch) {
  const size_t threads = std::min<size_t>({batch.size(), serverkit::utils::UsableCores(), 4});
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < batch.size();) {
      Queued& q = batch[i];
      q.outcome = checkName(q.folder, q.name, q.staged);
      if (q.outcome) {
        auto booking = Conversions().Book(q.source.size());
        q.outcome = booking ? convertAndStage(q.folder, q.name, q.source, q.staged)
                            : withCode(std::move(booking.error()), codes::ParseMarkdownFailed);
      }
      q.source = std::string();
    }
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

// Puts a staged batch in place: every staged file made durable at once, then each
// document's pair renamed in turn, up to the first document that cannot be stored,
// then the ordering files of their folders, at once. Gives the number of documents
// whose outcome is known (those after a stop are dropped).
size_t DocumentBatch::place(std::vector<Queued>& batch) {
  size_t stop_at = batch.size();
  for (size_t i = 0; i < batch.size(); ++i) {
    Queued& q = batch[i];
    if (!q.staged.html) continue;
    if (auto st = q.staged.html->SyncFileSystem(); !st) {
      q.outcome = saveFailed(std::move(st.error()), q.staged.requested);
      stop_at = i;
    }
    break;
  }
  std::map<std::string, std::vector<size_t>> ranked;  // folder: its documents in place
  for (size_t i = 0; i < stop_at; ++i) {
    Queued& q = batch[i];
    if (!q.outcome) {
      if (q.outcome.error().Code() == &codes::BindDataFailed) continue;
      stop_at = i;
      break;
    }
    const DocumentLock held(q.staged.source_path);
    if (Status st = commitPair(q.staged); !st) {
      q.outcome = std::move(st);
      stop_at = i;
      break;
    }
    ranked[q.folder].push_back(i);
  }
  // What is in place is ranked, also when the batch stopped. The ordering files' last
  // sync also makes the documents' renames durable.
  std::vector<model::OrderedAdditions> additions;
  for (const auto& [folder, members] : ranked) {
    model::OrderedAdditions& a = additions.emplace_back();
    a.FilePath = orderedPath(folder);
    for (const size_t i : members) a.Names.push_back(batch[i].name);
  }
  const Status ordered = model::AddToOrderedFiles(ContentTree(), additions);
  size_t k = 0;
  for (const auto& [folder, members] : ranked) {
    if (!additions[k++].written) {
      const serverkit::Error& err =
          ordered ? serverkit::Error("failed to write ordered file") : ordered.error();
      for (const size_t i : members) batch[i].outcome = saveFailed(err, batch[i].staged.requested);
    }
  }
  return std::min(stop_at + 1, batch.size());
}

Status DocumentBatch::deliver() {
  if (placer_.joinable()) placer_.join();
  Status first_error;
  for (size_t i = 0; i < placed_known_; ++i) {
    Queued& q = placing_[i];
    q.done(q.outcome);
    if (!q.outcome && q.outcome.error().Code() != &codes::BindDataFailed && first_error) {
      first_error = q.outcome;
    }
  }
  placing_.clear();
  placed_known_ = 0;
  return first_error;
}

Status DocumentBatch::send() {
  std::vector<Queued> batch = std::exchange(queued_, {});
  queued_bytes_ = 0;
  // This batch is converted while the one before is put in place, which is mostly
  // waiting for the disk.
  stageAll(batch);
  if (Status before = deliver(); !before) return before;  // this batch is dropped
  placing_ = std::move(batch);
  placer_ = std::jthread([this] { placed_known_ = place(placing_); });
  return {};
}

Status DocumentBatch::Flush() {
  if (!queued_.empty()) {
    if (Status sent = send(); !sent) return sent;
  }
  return deliver();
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
