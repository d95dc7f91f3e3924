#pragma once

#include <string>
#include <string_view>
#include <vector>

// How the library's writes reach its history: each change is recorded once it is
// made, and what the library held before it first, when that is not in the history
// yet (a change made on disk since). A history that cannot be written is logged and
// told, and never holds back or undoes the change itself.
namespace marrow::service {

// Recording starts once the history has been opened (at start-up, on the primary).
void UseHistory(bool on);
bool UsingHistory();

// Records the state on disk at paths before a change, as a change made outside
// (nothing when the history has it already).
void RecordBefore(const std::vector<std::string>& paths);
// Records a change; gives what the client is told of it: empty when it was recorded,
// else why not (and that it goes in with the next change, when it does), that the
// history was found damaged and started afresh (by this record or the one before it,
// of the same change), or that the history is not in use at all.
std::string RecordAfter(std::string_view action, const std::vector<std::string>& paths,
                        std::string_view what = {});

// What the administrator is shown of the history.
struct HistoryReadiness {
  bool ready = false;           // in use, and every change so far recorded
  std::string error;            // why not; "" when ready
  std::string set_aside;        // where a damaged repository was set aside ("" if none)
  std::string set_aside_error;  // what was found wrong with it
};
HistoryReadiness Readiness();

}  // namespace marrow::service
