#include "service/library/changes.h"

#include <algorithm>
#include <future>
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
  // Each piece of derived state waits on something else (the history mostly on the
  // disk, the index mostly on the processor): they are brought up to date side by side.
  std::vector<Told> states;
  for (DerivedState* s : registered()) {
    const auto was =
        std::find_if(told_.begin(), told_.end(), [s](const Told& t) { return t.state == s; });
    states.push_back(Told{s, was != told_.end() ? std::move(was->before) : std::string()});
  }
  told_.clear();
  std::vector<std::future<std::string>> others;
  for (size_t i = 1; i < states.size(); ++i) {
    others.push_back(std::async(std::launch::async, [&change, &t = states[i]] {
      return t.state->After(change, std::move(t.before));
    }));
  }
  std::string notes = states.empty()
                          ? std::string()
                          : states.front().state->After(change, std::move(states.front().before));
  for (auto& other : others) {
    std::string note = other.get();
    if (note.empty()) continue;
    if (!notes.empty()) notes.append("; ");
    notes.append(note);
  }
  // What the change did on disk is queued for the feed by now: taken off the queue
  // while the change is still the server's own, so no listener hears of it.
  (void)DrainLibraryChanges();
  return notes;
}

}  // namespace marrow::service
