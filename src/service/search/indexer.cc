// The thread that keeps the index up to date: a pass at once, then one whenever the
// library holds a change the index does not.
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "serverkit/log/log.h"
#include "service/library/changes.h"
#include "service/library/library_feed.h"
#include "service/search/index.h"
#include "service/search/search.h"
#include "service/search/update.h"
#include "service/search/upkeep.h"

namespace marrow::service::search_internal {

namespace {

std::atomic<uint64_t> cycles{0};

void commitDue() {
  if (!commit_due.exchange(false)) return;
  if (auto st = CommitIndex(); !st) MKB_LOG_ERROR("{}", st.error().Text());
  if (trim_due.exchange(false)) ::malloc_trim(0);
}

// An index directory removed while nothing else uses the index is made again all
// the same.
void keepIndex() {
  Index& ix = TheIndex();
  const std::lock_guard lock(ix.mu);
  struct stat st {};
  if (ix.db && (::stat(kSearchIndexPath, &st) != 0 || st.st_dev != ix.dev || st.st_ino != ix.ino)) {
    if (auto db = OpenIndex(ix); !db) MKB_LOG_ERROR("{}", db.error().Text());
  }
}

// Whether the indexer's next look is to be a pass: one asked for, the library not
// watched (every look is a pass then), or a change on disk the index lacks. Changes
// the server makes tell the index themselves and start none.
bool passDue(bool watched) {
  if (passes_held.load() > 0) return false;
  return pass_wanted.exchange(false) || !watched || PendingLacked();
}

// Stopped and joined when the process exits, before what it uses goes: it is made
// after all of that.
class Indexer {
 public:
  Indexer() {
    stop_requested = false;
    {
      Wake& w = TheWake();
      const std::lock_guard lock(w.mu);
      w.stop = false;
    }
    indexer_running = true;
    thread_ = std::thread([this] { run(); });
  }
  ~Indexer() {
    stop_requested = true;  // a pass under way ends after its current document
    Wake& w = TheWake();
    {
      const std::lock_guard lock(w.mu);
      w.stop = true;
    }
    w.cv.notify_all();
    thread_.join();
    indexer_running = false;
    commitDue();
  }
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

 private:
  void run() {
    Wake& w = TheWake();
    bool failing = false;
    for (;;) {
      {
        const std::lock_guard lock(w.mu);
        if (w.stop) return;
        w.woken = false;
      }
      const bool watched = DrainLibraryChanges();
      if (passDue(watched)) {
        auto st = SyncSearchIndex();
        if (!st) MKB_LOG_ERROR("{}", st.error().Text());
        failing = !st;
      }
      keepIndex();
      commitDue();
      ++cycles;
      // A pass that failed is tried again, at a slower pace than changes are taken.
      std::unique_lock lock(w.mu);
      w.cv.wait_for(lock, std::chrono::milliseconds(watched && !failing ? 500 : 2000),
                    [&] { return w.stop || (w.woken && !failing); });
    }
  }

  std::thread thread_;
};

std::unique_ptr<Indexer>& indexerSlot() {
  static std::unique_ptr<Indexer> slot;
  return slot;
}

}  // namespace

}  // namespace marrow::service::search_internal

namespace marrow::service {

void StartSearchIndexer() {
  namespace si = search_internal;
  // Everything the thread uses exists before it, so it is destroyed after it.
  (void)si::TheIndex();
  (void)si::TheWake();
  (void)si::TheUpkeep();
  // Until the first pass has looked, the index is not known to be up to date.
  si::MarkBehind();
  // Changes made on disk by others come through the change feed; the server's own
  // through the write path, which tells the index what each did.
  static std::once_flag listening;
  std::call_once(listening, [] { OnLibraryChange(si::NoteLibraryChange); });
  RegisterSearchIndex();
  auto& slot = si::indexerSlot();
  if (!slot) slot = std::make_unique<si::Indexer>();
}

void RegisterSearchIndex() {
  static std::once_flag registered;
  std::call_once(registered, [] { RegisterDerivedState(search_internal::IndexState()); });
}

void StopSearchIndexerForTest() {
  namespace si = search_internal;
  si::indexerSlot().reset();
  si::Index& ix = si::TheIndex();
  {
    const std::lock_guard lock(ix.mu);
    ix.db.reset();
    ix.reader.reset();
    ix.known.reset();
  }
  si::Upkeep& u = si::TheUpkeep();
  const std::lock_guard lock(u.mu);
  u.progress = {};
  u.todo.clear();
  u.forgetting = false;
  u.marked = 0;
  u.pending.clear();
  si::pass_wanted = true;
}

uint64_t SearchIndexerCyclesForTest() { return search_internal::cycles.load(); }

}  // namespace marrow::service
