#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"
#include "service/library/kind.h"

// The one walk of the library: depth first, each folder before what it holds, the
// names of a folder in byte order, through descriptors. Links are never followed (a
// link, to a folder or not, is an entry of its own and never entered); hidden names
// are never reported and hidden folders never entered; ordering files are reported.
// The content root itself is followed when it is a link, so an operator may keep the
// library elsewhere. An entry that vanishes while the walk looks at it (gone after
// its folder's listing, a folder gone before it is opened or read) is not there; one
// replaced by an entry of another kind is taken as it is now.
namespace marrow::service {

struct WalkEntry {
  const std::string& path;  // as the walk reached it: "static/Attacks/x.md"
  std::string_view rel;     // below the content root: "Attacks/x.md"
  const std::string& name;
  EntryKind kind;
  const struct stat& st;  // of the entry itself (a link's own); a folder's as it was opened
  int folder_fd;          // the folder that holds the entry, open, for the *at calls
};

// What the walk does next: for a folder, kGo enters it and kSkip passes over what it
// holds; kStop ends the walk (with no error) after this entry.
enum class Visit { kGo, kSkip, kStop };
using WalkVisitor = std::function<Visit(const WalkEntry&)>;
// Told of an entry or folder that could not be looked at or read for another reason
// than a change at the same moment; true goes on without it, false stops the walk
// with that error. Without one, the walk stops.
using WalkFailure = std::function<bool(const std::string& path, const serverkit::Error&)>;

// Walks the folder folder (below the content root, "" for the root itself, which is
// not visited).
[[nodiscard]] serverkit::Status WalkLibrary(std::string_view folder, const WalkVisitor& visit,
                                            const WalkFailure& failed = {});

// How many walks of the whole library (folder "") this process has made: for tests
// that show a change made through the server starts none.
uint64_t LibraryWalksForTest();

// Where the walk is, for tests that change the library at that moment: a folder's
// names were just listed (its walk path), an entry's status was just read and it is a
// folder about to be opened, or that folder was just opened and is about to be read.
enum class WalkStep { kListed, kQueried, kOpened };
// Test-only: calls hook at every such step of every walk (none when empty). Set it
// while no walk runs.
void SetWalkHookForTest(std::function<void(WalkStep, const std::string& path)> hook);

}  // namespace marrow::service
