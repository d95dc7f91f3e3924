#pragma once

#include <string>
#include <string_view>
#include <vector>

// How the library's writes reach its history: the history is a piece of the library's
// derived state (library/changes.h), told of every change. What the library held at
// the change's paths is recorded first, when the history lacks it (a change made on
// disk since), as "outside"; then the change, with the text of the documents it wrote
// as the change holds it (never read back from their files), and everything else it
// names (ordering files, folders, entries removed) as it is on disk. A history that
// cannot be written is logged and told, and never holds back or undoes the change.
namespace marrow::service {

// Recording starts once the history has been opened (at start-up, on the primary): the
// first UseHistory(true) registers the history as derived state, so it is told of no
// change before. Once off again, it records nothing, and says so.
void UseHistory(bool on);
bool UsingHistory();

// For a writer that does not go through ChangeInFlight: what the history's derived
// state does before and after a change. RecordBefore records the state on disk at
// paths as a change made outside (nothing when the history has it already).
// RecordAfter records a change from the disk and gives what the client is told of it:
// empty when it was recorded, else why not (and that it goes in with the next change,
// when it does), that the history was found damaged and started afresh (by this record
// or the one before it, of the same change), or that the history is not in use at all.
// A pair called for a change the derived state is told of as well (the same paths, in
// flight) records nothing: the change is recorded once.
void RecordBefore(const std::vector<std::string>& paths);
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
