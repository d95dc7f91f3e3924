#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/library/library_feed.h"
#include "service/search/search.h"

// The room's own: what searches are told about the index's upkeep, and when the
// indexer is to look at the library again.
namespace marrow::service::search_internal {

struct Index;

// Set when the library must be looked at again: a change, or an index made afresh.
inline std::atomic<bool> pass_wanted{true};
inline std::atomic<int> passes_held{0};  // SearchPassHold
// A change a request stores is searchable at once, but its commit (some 30 ms for a
// 20 KB document in a library of 5,000, in block writes and syncs) is left to the
// indexer, which makes it within a wake-up or two, for every change since the last. A
// crash before then loses nothing: the index on disk still holds the old version's
// signature, and the pass at the next start indexes the document again. Without the
// indexer (tools and tests) each change is committed at once.
inline std::atomic<bool> indexer_running{false};
inline std::atomic<bool> commit_due{false};
// Set with commit_due when the commit frees much memory: the indexer hands it back to
// the system after it.
inline std::atomic<bool> trim_due{false};
// Set when the process exits: a pass stops between documents.
inline std::atomic<bool> stop_requested{false};

// How the indexer is woken before its time, and stopped.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  bool stop = false;
};
Wake& TheWake();

// Asks for a pass, at once.
void NeedPass();
// Has the indexer look at once, rather than at its next round.
void WakeIndexer();

// What searches are told about the index's upkeep. A change the index may not hold
// (an index made again, a hold let go, a change made on disk) takes the next number;
// a pass that ends covers every number taken before it began.
struct Upkeep {
  std::mutex mu;
  IndexingProgress progress;  // of the pass under way
  // What that pass has to store, in order (progress.done of them stored), and whether
  // it is still forgetting documents gone: what requests stored since it began is
  // not left to do.
  std::vector<std::string> todo;
  bool forgetting = false;
  uint64_t seq = 0;
  uint64_t marked = 0;  // the last change that needs a pass for certain; 0: none
  // Paths below the content root the change feed reported, with their numbers: each
  // is looked at when a search comes or the indexer wakes, since the index may hold
  // it already (a change the server made, told before its own telling was in place).
  std::map<std::string, uint64_t> pending;
};
Upkeep& TheUpkeep();

// A change the index needs a pass for.
void MarkBehind();

// With the index's lock held: whether the index is behind the library (a pass under
// way or needed, a hold, a change on disk it does not hold), as of now.
IndexingProgress Behind(Index& ix);

// What the change feed reports. A change to the library as a whole asks for a pass at
// once; a change to a path is pending until it is looked at (PendingLacked).
void NoteLibraryChange(const LibraryChange& c);

// For the indexer: whether a change on disk the feed reported is one the index does
// not hold, after any change the server is making to its path has ended. Those it
// holds are no longer pending.
bool PendingLacked();

// Where searches hear of changes made on disk: only the indexer's process listens.
void DrainChanges();

}  // namespace marrow::service::search_internal
