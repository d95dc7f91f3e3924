#include "service/history/history_record.h"

#include <atomic>

#include "serverkit/log/log.h"
#include "service/history/history.h"
#include "service/library/paths.h"

namespace marrow::service {

namespace {

std::atomic<bool> in_use{false};

// What RecordBefore found that the change's own answer should tell: the history set
// aside and started afresh. A change's two records run on one thread.
thread_local std::string note_before;

std::string notInUse() {
  const HistoryState state = GetHistoryState();
  std::string text = "the history is not in use; changes are not kept";
  if (state.open) return text;
  return text.append(": ").append(state.error);
}

}  // namespace

void UseHistory(bool on) { in_use.store(on); }

bool UsingHistory() { return in_use.load(); }

void RecordBefore(const std::vector<std::string>& paths) {
  note_before.clear();
  if (!UsingHistory()) return;
  auto recorded = RecordChange("outside", paths);
  if (!recorded) {
    MKB_LOG_ERROR("failed to keep the state before a change in the history: {}",
                  recorded.error().Text());
  } else if (!recorded->empty()) {
    note_before = std::move(*recorded);
  }
}

std::string RecordAfter(std::string_view action, const std::vector<std::string>& paths,
                        std::string_view what) {
  std::string before = std::move(note_before);
  note_before.clear();
  if (!UsingHistory()) return notInUse();
  auto recorded = RecordChange(action, paths, what);
  if (!recorded) {
    std::string text = "failed to record the " + std::string(action) +
                       " in the history: " + recorded.error().Text();
    MKB_LOG_ERROR("{}", text);
    return before.empty() ? text : before + "; then " + text;
  }
  if (!recorded->empty()) return *recorded;
  return before;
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
