#include "service/history/history_record.h"

#include <atomic>
#include <mutex>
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

// The history as derived state of the library.
class LibraryHistory final : public DerivedState {
 public:
  std::string Before(const std::vector<std::string>& paths) override {
    return UsingHistory() ? recordBefore(paths) : std::string();
  }

  std::string After(const Change& change, std::string before) override {
    if (!UsingHistory()) return notInUse();
    history_internal::StoredTexts stored;
    for (const StoredDocument& d : change.stored) {
      stored.emplace(serverkit::file::JoinPath({d.folder, d.name}), d.source);
    }
    return noteAfter(
        change.action, std::move(before),
        history_internal::recordChange(change.action, change.paths, change.what, stored));
  }
};

}  // namespace

void UseHistory(bool on) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    static LibraryHistory state;
    RegisterDerivedState(state);
  });
  in_use.store(on);
}

bool UsingHistory() { return in_use.load(); }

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
