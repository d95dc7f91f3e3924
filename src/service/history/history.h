#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"

// The history of the library: every version of every document source and ordering
// file, in a bare git repository at var/history below the working directory (outside
// the content root), one commit per change. Rendered HTML, the visit counter and
// hidden names are not kept: they are derived or not the library's text. Paths in
// the repository are those below the content root ("Attacks/Web/x.md",
// "Attacks/Web/.ordered"); every tool that reads git reads it.
namespace marrow::service {

inline constexpr const char* kHistoryPath = "var/history";

// One version of a document: the commit that made it.
struct DocumentVersion {
  std::string id;      // the commit, 40 hexadecimal digits
  int64_t time = 0;    // the commit's time, seconds since 1970
  std::string action;  // what made it: "import", "upload", "save", "move", "delete", "order",
                       // "restore", "outside" (a change made on disk, found before the next)
  uint64_t size = 0;   // the source's size in bytes; 0 for the version that deleted it
  bool deleted = false;
};

// A document that the library no longer holds, with its last version.
struct DeletedDocument {
  std::string full_path;  // its folder, relative to the content root
  std::string file_name;
  std::string id;    // the last commit that still held it
  int64_t time = 0;  // when it was deleted
  uint64_t size = 0;
};

// Opens the repository at dir, creating it when missing. A repository without a
// commit takes the library's current state as its first ("import"). One repository
// per process; calls before a successful open fail.
//
// Before that, the leftovers of a process killed while it wrote (lock files,
// temporary objects and packs) are removed. A repository that cannot be opened or is
// found damaged (HEAD, its commit, its trees, the objects it names, the packs against
// their indexes) is set aside as dir.broken-<UTC time>, logged as an error, and a new
// one is started from the library. A history opened brings itself in line with the
// library: recovered (paths relative to the content root, as RecordChange takes them:
// the changes cut short by a crash that the start-up finished or undid) as one
// "recovered" commit, then every other difference from the last commit as one
// "outside" commit; nothing when the library is as the history has it.
[[nodiscard]] serverkit::Status OpenHistory(std::string_view dir = kHistoryPath,
                                            const std::vector<std::string>& recovered = {});

// Commits the library's state on disk at paths (relative to the content root: a
// document's source, an ordering file, or a folder, which stands for everything
// kept below it), if it differs from the last commit. A path no longer on disk is
// removed from the history's current state (with everything below it). action names
// the change (see DocumentVersion); what, free text, ends the commit's message.
// Nothing is committed when nothing changed.
//
// A change that fails for a passing reason (the disk full, a file that cannot be read)
// is an error and is kept: it goes in, as its own commit, before the next change that
// is recorded. One that fails because the repository is damaged (or that finds it
// changed on disk, a pack cut short or gone) sets the repository aside and starts a
// new one from the library, which holds the change: the value is then a note saying
// so, for whoever made the change; it is empty when the change went in as asked.
[[nodiscard]] serverkit::Result<std::string> RecordChange(std::string_view action,
                                                          const std::vector<std::string>& paths,
                                                          std::string_view what = {});

// What the administrator is shown of the history.
struct HistoryState {
  bool open = false;            // a repository is open
  std::string error;            // why not, or why changes wait to be recorded; "" if none
  std::string set_aside;        // where this process last set a damaged repository aside
  std::string set_aside_error;  // what was found wrong with it
};
HistoryState GetHistoryState();

// The versions of one document, newest first, up to limit: each commit that added,
// changed or removed its source.
[[nodiscard]] serverkit::Result<std::vector<DocumentVersion>> DocumentVersions(
    std::string_view full_path, std::string_view file_name, size_t limit = 1000);

// The text of a document as the commit id had it. Refused (BindDataFailed) for an id
// that is not 40 hexadecimal digits; an error for a commit the repository does not
// have, or that has no such document.
[[nodiscard]] serverkit::Result<std::string> DocumentAt(std::string_view id,
                                                        std::string_view full_path,
                                                        std::string_view file_name);

// Documents deleted (or moved away) that the library does not hold now, newest first,
// up to limit.
[[nodiscard]] serverkit::Result<std::vector<DeletedDocument>> DeletedDocuments(size_t limit = 50);

// When the loose objects (a few files per commit) go into packs: after every_commits
// commits, on a thread of its own; at opening, when more than loose_at_open are loose,
// after_open later; and once there are max_packs packs, all of them into one, at once.
struct PackingPolicy {
  size_t every_commits = 400;
  size_t loose_at_open = 400;
  std::chrono::seconds after_open{30};
  size_t max_packs = 24;
};
// For tests: another policy from the next commit on.
void SetPackingPolicy(const PackingPolicy& policy);
// For tests: waits until no packing is under way, at most limit; false if one still is.
bool WaitForPacking(std::chrono::milliseconds limit);

}  // namespace marrow::service
