#include "service/library/changes.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "service/library/library_feed.h"

namespace marrow::service {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<DerivedState*> states;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::vector<DerivedState*> registered() {
  Registry& r = registry();
  const std::lock_guard lock(r.mu);
  return r.states;
}

}  // namespace

void RegisterDerivedState(DerivedState& state) {
  Registry& r = registry();
  const std::lock_guard lock(r.mu);
  r.states.push_back(&state);
}

ChangeInFlight::ChangeInFlight(std::vector<std::string> paths) : paths_(std::move(paths)) {
  BeginOwnChange(&paths_);
  for (DerivedState* s : registered()) told_.push_back(Told{s, s->Before(paths_)});
}

ChangeInFlight::~ChangeInFlight() { EndOwnChange(&paths_); }

std::string ChangeInFlight::Made(const Change& change) {
  // One after the other: side by side, a large document's record in the history and
  // its postings in the index would take their memory at the same time.
  std::string notes;
  for (DerivedState* s : registered()) {
    const auto was =
        std::find_if(told_.begin(), told_.end(), [s](const Told& t) { return t.state == s; });
    std::string note =
        s->After(change, was != told_.end() ? std::move(was->before) : std::string());
    if (note.empty()) continue;
    if (!notes.empty()) notes.append("; ");
    notes.append(note);
  }
  told_.clear();
  // What the change did on disk is queued for the feed by now: taken off the queue
  // while the change is still the server's own, so no listener hears of it.
  (void)DrainLibraryChanges();
  return notes;
}

}  // namespace marrow::service
