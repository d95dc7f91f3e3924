#pragma once

#include <string>

// How the library's writes reach its history: the history is a piece of the library's
// derived state (library/changes.h), told of every change. What the library held at
// the change's paths is recorded first, when the history lacks it (a change made on
// disk since), as "outside"; then the change, with the text of the documents it wrote
// as the change holds it (never read back from their files), and everything else it
// names (ordering files, folders, entries removed) as it is on disk. A history that
// cannot be written is logged and told, and never holds back or undoes the change.
namespace marrow::service {

// The first UseHistory registers the history as derived state; it records from the
// first UseHistory(true) (once the history has been opened, at start-up, on the
// primary). Off, it records nothing, and each change's answer says so: the history is
// not in use.
void UseHistory(bool on);
bool UsingHistory();

// What the administrator is shown of the history.
struct HistoryReadiness {
  bool ready = false;           // in use, and every change so far recorded
  std::string error;            // why not; "" when ready
  std::string set_aside;        // where a damaged repository was set aside ("" if none)
  std::string set_aside_error;  // what was found wrong with it
};
HistoryReadiness Readiness();

}  // namespace marrow::service
