// A pass: the index brought up to date with the library on disk, documents new or
// changed since they were indexed read and indexed, documents gone forgotten.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serverkit/log/log.h"
#include "service/search/disk.h"
#include "service/search/index.h"
#include "service/search/search.h"
#include "service/search/terms.h"
#include "service/search/update.h"
#include "service/search/upkeep.h"

namespace marrow::service::search_internal {

namespace {

using serverkit::Fail;

// A pass commits what it indexed at least this often, so an interrupted one need not
// start over.
constexpr std::chrono::seconds kCommitEvery(5);
// ... and after this many sections: the index takes batches of about this size
// fastest (larger ones cost more in merging than they save in commits).
constexpr size_t kBatchSections = 1500;
// Documents a pass prepares ahead of the one it stores.
constexpr size_t kPreparedAhead = 16;

std::atomic<uint64_t> passes{0};

struct OnDisk {
  std::string full_path;
  std::string file_name;
  std::string signature;
};

// The library as a pass finds it: every document, and the folders and entries that
// could not be looked at, below which the index keeps what it holds.
struct Listing {
  std::map<std::string, OnDisk> documents;
  std::vector<std::string> unlisted;
  bool again = false;  // a failure another pass may not meet
};

Listing listLibrary() {
  Listing out;
  WalkDocuments(
      "",
      [&out](const std::string& path, const struct stat& st) {
        const size_t slash = path.rfind('/');
        out.documents.emplace(
            path, OnDisk{.full_path = slash == std::string::npos ? "" : path.substr(0, slash),
                         .file_name = slash == std::string::npos ? path : path.substr(slash + 1),
                         .signature = SignatureOf(st)});
        return true;
      },
      [&out](const std::string& path, int err) {
        MKB_LOG_ERROR("search: cannot list {}: {}; what the index holds below it is kept",
                      SourceFile(path), std::strerror(err));
        out.unlisted.push_back(path);
        out.again = out.again || (err != EACCES && err != EPERM);
      });
  return out;
}

bool isBelowAny(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (f.empty() || path == f || (path.starts_with(f) && path[f.size()] == '/')) return true;
  }
  return false;
}

// Forgets a document a pass no longer finds; only that document, since a folder of
// the same name may hold documents now.
serverkit::Status forgetGone(const std::string& path, uint64_t epoch) {
  Index& ix = TheIndex();
  const std::lock_guard lock(ix.mu);
  auto db = OpenIndex(ix);
  if (!db) return Fail(std::move(db.error()));
  if (ix.epoch != epoch || Touched(ix, path)) return {};
  try {
    (*db)->delete_document(DocumentTerm(path));
    if (ix.known) ix.known->erase(path);
  } catch (const Xapian::Error& e) {
    ix.known.reset();
    (void)HandleError(ix, e);
    return Fail(ErrorText(e));
  }
  return {};
}

// Ends a pass: with the library looked at whole, every change numbered before it began
// is in the index; otherwise another pass is wanted, and until it ends the index is
// behind.
void endPass(uint64_t begin, bool whole) {
  {
    Index& ix = TheIndex();
    const std::lock_guard lock(ix.mu);
    ix.pass_under_way = false;
    ix.touched.clear();
  }
  Upkeep& u = TheUpkeep();
  const std::lock_guard lock(u.mu);
  u.progress.indexing = false;
  u.todo.clear();
  u.forgetting = false;
  if (!whole) {
    pass_wanted = true;
    u.marked = ++u.seq;
    return;
  }
  if (u.marked <= begin) u.marked = 0;
  for (auto it = u.pending.begin(); it != u.pending.end();) {
    it = it->second <= begin ? u.pending.erase(it) : std::next(it);
  }
}

// Reads and prepares the documents of todo on a thread of its own while the caller
// stores them: storing is the index's own work, and one thread at a time does it.
class Reader {
 public:
  explicit Reader(const std::vector<const OnDisk*>& todo) : thread_([this, &todo] { run(todo); }) {}
  ~Reader() {
    {
      const std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next document: nothing when all were read; an empty one when its source could
  // not be read. Stops the reading with stop, or once the index began on is gone.
  std::optional<std::optional<Prepared>> Next(bool& whole, uint64_t epoch) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || produced_; });
    // An index made again since the pass began is filled by the next one.
    const bool stale = IndexEpoch() != epoch;
    if (queue_.empty() || stop_requested || stale) {
      if (!queue_.empty() || stale) whole = false;
      abandoned_ = true;
      cv_.notify_all();
      return std::nullopt;
    }
    std::optional<Prepared> p = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return p;
  }

 private:
  void run(const std::vector<const OnDisk*>& todo) {
    SpellingTally tally;
    for (const OnDisk* d : todo) {
      std::optional<Prepared> p;
      if (auto source = ReadSource(DocumentPath(d->full_path, d->file_name))) {
        p = Prepare(d->full_path, d->file_name, markdown::SplitSections(source->text),
                    std::move(source->signature), &tally);
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return queue_.size() < kPreparedAhead || abandoned_; });
      if (abandoned_) break;
      queue_.push_back(std::move(p));
      cv_.notify_all();
    }
    const std::lock_guard lock(mu_);
    produced_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Prepared>> queue_;  // empty: the source could not be read
  bool produced_ = false;
  bool abandoned_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

serverkit::Status runPass() {
  ++passes;
  Index& ix = TheIndex();
  Upkeep& u = TheUpkeep();
  uint64_t begin = 0;
  {
    const std::lock_guard lock(u.mu);
    begin = u.seq;
  }
  uint64_t epoch = 0;
  std::map<std::string, std::string> indexed;  // path -> signature
  {
    const std::lock_guard lock(ix.mu);
    auto db = OpenIndex(ix, true);
    if (!db) {
      pass_wanted = true;
      return Fail(std::move(db.error()));
    }
    if (!ix.known) {
      try {
        ix.known = ReadKnown(**db);
      } catch (const Xapian::Error& e) {
        (void)HandleError(ix, e);
        pass_wanted = true;
        return Fail(ErrorText(e));
      }
    }
    // What the index holds is read before the library is: a document a request
    // indexes from here on is the request's (Index::touched), never taken for gone.
    indexed = *ix.known;
    epoch = ix.epoch;
    ix.pass_under_way = true;
    ix.touched.clear();
  }
  const Listing disk = listLibrary();
  std::vector<const OnDisk*> todo;
  for (const auto& [path, d] : disk.documents) {
    const auto it = indexed.find(path);
    if (it == indexed.end() || it->second != d.signature) todo.push_back(&d);
  }
  std::vector<std::string> gone;
  for (const auto& [path, sig] : indexed) {
    if (!disk.documents.contains(path) && !isBelowAny(path, disk.unlisted)) gone.push_back(path);
  }
  {
    const std::lock_guard lock(u.mu);
    u.progress = {.indexing = !todo.empty() || !gone.empty(), .done = 0, .total = todo.size()};
    u.todo.clear();
    for (const OnDisk* d : todo) u.todo.push_back(DocumentPath(d->full_path, d->file_name));
    u.forgetting = !gone.empty();
  }
  bool whole = !disk.again;
  for (const auto& path : gone) {
    if (auto st = forgetGone(path, epoch); !st) {
      MKB_LOG_ERROR("{}", st.error().Text());
      whole = false;
    }
  }
  {
    const std::lock_guard lock(u.mu);
    u.forgetting = false;
  }
  {
    Reader reader(todo);
    size_t batch = 0;  // sections since the last commit
    auto last_commit = std::chrono::steady_clock::now();
    while (auto p = reader.Next(whole, epoch)) {
      if (*p) {
        batch += (*p)->sections.size();
        if (auto st = Store(**p, false, Storer{.pass = true, .epoch = epoch}); !st) {
          MKB_LOG_ERROR("{}", st.error().Text());
          whole = false;
        }
      }
      if (batch >= kBatchSections ||
          std::chrono::steady_clock::now() - last_commit > kCommitEvery) {
        if (auto st = CommitIndex(); !st) MKB_LOG_ERROR("{}", st.error().Text());
        last_commit = std::chrono::steady_clock::now();
        batch = 0;
      }
      const std::lock_guard lock(u.mu);
      ++u.progress.done;
    }
  }
  if (auto st = CommitIndex(); !st) {
    MKB_LOG_ERROR("{}", st.error().Text());
    whole = false;
  }
  // What the batches held in memory goes back to the system, not only to the heap.
  if (!todo.empty()) ::malloc_trim(0);
  endPass(begin, whole && IndexEpoch() == epoch);
  if (!whole && !stop_requested) return Fail("search index: the pass did not take every change");
  return {};
}

}  // namespace

}  // namespace marrow::service::search_internal

namespace marrow::service {

serverkit::Status SyncSearchIndex() { return search_internal::runPass(); }

uint64_t SearchPassesForTest() { return search_internal::passes.load(); }

}  // namespace marrow::service
