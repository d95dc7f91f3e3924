#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The library's change feed: every change below the content root, made through the
// API or on disk by anyone else, reaches the feed's listeners, which keep what they
// derive from the library (the overview in memory, the visit count of a read-only
// instance) fresh. The feed watches with inotify and has no thread of its own: a
// reader calls DrainLibraryChanges before it answers, and since the kernel queues a
// change while it is made, no answer is older than a change that completed before
// its request.
namespace marrow::service {

struct LibraryChange {
  // Anything may have changed (the first look, a lost event, the root replaced): dir,
  // name and mask say nothing then.
  bool everything = false;
  std::string_view dir;   // relative to the content root, "" for the root
  std::string_view name;  // the entry in dir; empty for dir itself
  uint32_t mask = 0;      // inotify's IN_* bits
};

using LibraryListener = std::function<void(const LibraryChange&)>;

// Adds a listener; it sees every change from the next drain on, beginning with one
// "everything". Listeners run under the feed's lock and must be quick.
void OnLibraryChange(LibraryListener listener);

// Reads what has changed since the last drain and tells the listeners. False when the
// feed cannot watch the library (no inotify, the watch limit reached): logged once as
// a WARNING, after which the caller must look at the library itself, every time.
[[nodiscard]] bool DrainLibraryChanges();

// The server's own changes in flight: what happens on disk to their paths (relative
// to the content root; a folder stands for all it holds), and to hidden files beside
// them (their writes' temporary files), is not told to the listeners, since each such
// change tells what it did itself (see changes.h). paths must live until the end.
void BeginOwnChange(const std::vector<std::string>* paths);
void EndOwnChange(const std::vector<std::string>* paths);

// Test-only: starts the feed afresh, placing at most max_watches watches (0: the
// kernel's limit), so a test can see what happens when the limit is reached.
void ResetLibraryFeedForTest(size_t max_watches);

}  // namespace marrow::service
