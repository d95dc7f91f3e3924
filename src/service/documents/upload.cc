#include "service/documents/upload.h"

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
#include "service/documents/conversion_budget.h"
#include "service/documents/store.h"
#include "service/library/document_lock.h"
#include "service/library/paths.h"
#include "utils/files.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Status;
namespace codes = model::base;

Status withCode(serverkit::Error err, const serverkit::RetCode& code) {
  return Fail(std::move(err).WithCode(&code));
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

// Stores one document: in place, synced, ranked, recorded and indexed. The document's
// lock is held from before its files are written, so a folder moved meanwhile cannot
// take them along.
Status storeSource(StagedDocument& doc, std::string_view source) {
  const DocumentLock held(doc.source_path);
  doc.sections.emplace();  // the index takes them from the conversion's own parse
  if (Status st = ConvertAndStage(source, StoreConverterOptions, doc); !st) return st;
  if (Status st = SyncStaged({&doc}); !st) return st;
  const std::vector<std::string> paths = {LibraryRelative(doc.source_path),
                                          LibraryRelative(orderedPath(doc.folder))};
  ChangeInFlight change(paths);
  // A folder without an ordering file takes the document unranked and the upload
  // fails with the read error, as uploads into a folder they make themselves do.
  Status placed = PlaceDocuments({&doc}, {.unranked_ok = true});
  if (!doc.in_place) return placed;
  // Findable by the time the request answers, and in the history.
  (void)change.Made(Change{.action = "upload", .paths = paths, .stored = {StoredOf(doc, source)}});
  return placed;
}

Status store(const UploadedFile& file, std::string_view full_path) {
  // Nothing uses the absolute path; a working directory that is gone is still an error.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return withCode(serverkit::SystemError("getwd", ".", errno), codes::UnknownError);
  }
  StagedDocument doc;
  if (Status named = CheckStoreName(full_path, UploadName(file.filename), doc); !named)
    return named;

  // The conversion's memory is booked before any of it is taken, and held until both
  // files are written.
  auto booking = Conversions().Book(file.size);
  if (!booking) return withCode(std::move(booking.error()), codes::ParseMarkdownFailed);

  // Read once, after the whole form arrived; nothing is stored from partial content.
  // A part kept in memory is used where it lies rather than copied.
  std::string spilled;
  if (!file.temp_path.empty()) {
    auto read = utils::ReadFile(file.temp_path);
    if (!read) return withCode(std::move(read.error()), codes::UnknownError);
    if (read->size() != file.size) {
      return withCode(
          serverkit::Error("read " + file.temp_path + ": file is shorter than the part"),
          codes::UnknownError);
    }
    spilled = std::move(*read);
  }
  const std::string_view source = file.temp_path.empty() ? file.data : spilled;
  return storeSource(doc, source);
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
  StagedDocument doc;
};

DocumentBatch::DocumentBatch() = default;
DocumentBatch::~DocumentBatch() {
  if (placer_.joinable()) placer_.join();
}

Status DocumentBatch::Add(std::string_view full_path, std::string name, std::string source,
                          Done done) {
  queued_bytes_ += source.size();
  queued_.push_back(
      {std::string(full_path), std::move(name), std::move(source), std::move(done), {}});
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
      StagedDocument& doc = q.doc;
      doc.outcome = CheckStoreName(q.folder, q.name, doc);
      if (doc.outcome) {
        auto booking = Conversions().Book(q.source.size());
        doc.outcome = booking ? ConvertAndStage(q.source, StoreConverterOptions, doc)
                              : withCode(std::move(booking.error()), codes::ParseMarkdownFailed);
      }
      q.source = std::string();
    }
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

namespace {

// The first document of batch that failed for another reason than a refusal, or the
// batch's size: the batch stops there.
template <typename Batch>
size_t stopsAt(const Batch& batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    const Status& st = batch[i].doc.outcome;
    if (!st && st.error().Code() != &codes::BindDataFailed) return i;
  }
  return batch.size();
}

}  // namespace

// Puts a staged batch in place: every staged file made durable at once, then the
// documents up to the first one that cannot be stored put in place as one change,
// ranked in their folders. Gives the number of documents whose outcome is known (those
// after a stop are dropped).
size_t DocumentBatch::place(std::vector<Queued>& batch) {
  const size_t staged = stopsAt(batch);
  std::vector<StagedDocument*> docs;
  std::vector<std::string> paths;
  for (size_t i = 0; i < staged; ++i) {
    docs.push_back(&batch[i].doc);
    if (batch[i].doc.outcome) paths.push_back(batch[i].doc.source_path);
  }
  if (SyncStaged(docs)) {
    const DocumentLock held(std::move(paths));
    (void)PlaceDocuments(docs, {});
  }
  return std::min(stopsAt(batch) + 1, batch.size());
}

Status DocumentBatch::deliver() {
  if (placer_.joinable()) placer_.join();
  Status first_error;
  for (size_t i = 0; i < placed_known_; ++i) {
    const Status& outcome = placing_[i].doc.outcome;
    placing_[i].done(outcome);
    if (!outcome && outcome.error().Code() != &codes::BindDataFailed && first_error) {
      first_error = outcome;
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

Status Upload(const UploadedFile& file, std::string_view full_path) {
  Status st = store(file, full_path);
  // A conversion's parse tree is many times the document. Freed on a worker thread,
  // it would stay in that thread's malloc arena and add to the next upload's peak on
  // another thread; hand it back to the system now.
  ::malloc_trim(0);
  return st;
}

}  // namespace marrow::service
