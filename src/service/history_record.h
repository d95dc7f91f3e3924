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

// The path below the content root of a disk path the library's checks gave
// ("static/Attacks/x.md" gives "Attacks/x.md").
std::string LibraryRelative(std::string_view disk_path);

// Records the state on disk at paths before a change, as a change made outside
// (nothing when the history has it already).
void RecordBefore(const std::vector<std::string>& paths);
// Records a change; gives the failure's text, empty when it was recorded (or there is
// no history in use).
std::string RecordAfter(std::string_view action, const std::vector<std::string>& paths,
                        std::string_view what = {});

}  // namespace marrow::service
