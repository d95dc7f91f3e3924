#include "service/history/history_record.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "serverkit/file/file.h"
#include "serverkit/log/log.h"
#include "service/history/history.h"
#include "service/history/history_internal.h"
#include "service/library/changes.h"
#include "service/library/paths.h"

namespace marrow::service {

namespace {

std::atomic<bool> in_use{false};

std::string notInUse() {
  const HistoryState state = GetHistoryState();
  std::string text = "the history is not in use; changes are not kept";
  if (state.open) return text;
  return text.append(": ").append(state.error);
}

// Records what is on disk at paths before a change; gives the note the change's
// answer should carry of it: that the history was set aside and started afresh.
std::string recordBefore(const std::vector<std::string>& paths) {
  auto recorded = RecordChange("outside", paths);
  if (!recorded) {
    MKB_LOG_ERROR("failed to keep the state before a change in the history: {}",
                  recorded.error().Text());
    return {};
  }
  return std::move(*recorded);
}

// What the change's answer says of its record, after the note of the record before it.
std::string noteAfter(std::string_view action, std::string before,
                      serverkit::Result<std::string> recorded) {
  if (!recorded) {
    std::string text = "failed to record the " + std::string(action) +
                       " in the history: " + recorded.error().Text();
    MKB_LOG_ERROR("{}", text);
    return before.empty() ? text : before + "; then " + text;
  }
  if (!recorded->empty()) return std::move(*recorded);
  return before;
}

// The changes in flight, from their record before to their record after, by their
// paths: the note of the record before, which the record after gives, on whatever
// thread that runs. A change may be told twice, to the derived state and through
// RecordBefore and RecordAfter, in either order: the second Before and the second
// After of the same paths are passed over, so the change is recorded once, and the
// derived state's After records it, with the text it holds.
class InFlight {
 public:
  enum Side { kState, kCalls };

  // Whether the other side's Before of the change came already: this one then has
  // nothing to record. Otherwise the caller records, then calls Began.
  bool PassBefore(const std::vector<std::string>& paths, Side side) {
    const std::lock_guard lock(mu_);
    const auto e = find(paths, [side](const Entry& x) {
      return x.before[other(side)] && !x.before[side] && !x.after[0] && !x.after[1];
    });
    if (e == entries_.rend()) return false;
    e->before[side] = true;
    return true;
  }
  void Began(const std::vector<std::string>& paths, Side side, std::string note) {
    const std::lock_guard lock(mu_);
    // A change that writes nothing ends without After: the oldest go.
    if (entries_.size() >= kMost) entries_.erase(entries_.begin());
    Entry& e = entries_.emplace_back(Entry{.paths = paths, .note = std::move(note)});
    e.before[side] = true;
  }

  // At an After: nothing when it is to be passed over (the derived state records the
  // change); else the note of the record before, which the caller gives with its own.
  std::optional<std::string> End(const std::vector<std::string>& paths, Side side) {
    const std::lock_guard lock(mu_);
    const auto e = find(paths, [side](const Entry& x) { return x.before[side] && !x.after[side]; });
    if (e == entries_.rend()) return std::string();
    e->after[side] = true;
    const bool both = e->before[other(side)];
    if (both && side == kCalls) {
      if (e->after[kState]) entries_.erase(std::next(e).base());
      return std::nullopt;
    }
    std::string note = std::move(e->note);
    if (!both || e->after[other(side)]) entries_.erase(std::next(e).base());
    return note;
  }

 private:
  static constexpr size_t kMost = 64;
  struct Entry {
    std::vector<std::string> paths;
    std::string note;
    std::array<bool, 2> before{};  // by side
    std::array<bool, 2> after{};
  };
  using Found = std::vector<Entry>::reverse_iterator;

  static Side other(Side side) { return side == kState ? kCalls : kState; }
  // The newest entry of these paths that matches.
  template <typename Match>
  Found find(const std::vector<std::string>& paths, const Match& match) {
    return std::find_if(entries_.rbegin(), entries_.rend(),
                        [&](const Entry& e) { return e.paths == paths && match(e); });
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

InFlight& inFlight() {
  static InFlight changes;
  return changes;
}

void before(const std::vector<std::string>& paths, InFlight::Side side) {
  if (inFlight().PassBefore(paths, side)) return;
  inFlight().Began(paths, side, UsingHistory() ? recordBefore(paths) : std::string());
}

// The history as derived state of the library.
class LibraryHistory final : public DerivedState {
 public:
  void Before(const std::vector<std::string>& paths) override { before(paths, InFlight::kState); }

  std::string After(const Change& change) override {
    std::string note = inFlight().End(change.paths, InFlight::kState).value_or("");
    if (!UsingHistory()) return notInUse();
    history_internal::StoredTexts stored;
    for (const StoredDocument& d : change.stored) {
      stored.emplace(serverkit::file::JoinPath({d.folder, d.name}), d.source);
    }
    return noteAfter(
        change.action, std::move(note),
        history_internal::recordChange(change.action, change.paths, change.what, stored));
  }
};

}  // namespace

void UseHistory(bool on) {
  if (on) {
    static std::once_flag registered;
    std::call_once(registered, [] {
      static LibraryHistory state;
      RegisterDerivedState(state);
    });
  }
  in_use.store(on);
}

bool UsingHistory() { return in_use.load(); }

void RecordBefore(const std::vector<std::string>& paths) { before(paths, InFlight::kCalls); }

std::string RecordAfter(std::string_view action, const std::vector<std::string>& paths,
                        std::string_view what) {
  std::optional<std::string> note = inFlight().End(paths, InFlight::kCalls);
  if (!note) return {};
  if (!UsingHistory()) return notInUse();
  return noteAfter(action, std::move(*note), RecordChange(action, paths, what));
}

HistoryReadiness Readiness() {
  const HistoryState state = GetHistoryState();
  HistoryReadiness r{.ready = false,
                     .error = state.error,
                     .set_aside = state.set_aside,
                     .set_aside_error = state.set_aside_error};
  if (!UsingHistory()) {
    if (state.open || r.error.empty()) r.error = "the history is not in use";
    return r;
  }
  r.ready = state.open && state.error.empty();
  return r;
}

}  // namespace marrow::service
