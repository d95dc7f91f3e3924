#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "serverkit/error/error.h"
#include "serverkit/file/unique_fd.h"

namespace serverkit::file {

// Watches a directory tree with inotify: the root (followed when it is a symbolic
// link) and every directory below it that is not hidden (a name starting with "."),
// links below the root never followed. Directories that appear are watched as they
// are found. Nothing runs in the background: Drain reads what the kernel has queued
// since the last call, without waiting, and reports it.
//
// The kernel queues an event while the change is made, so once a change has completed
// a later Drain sees it. What cannot be reported entry by entry is reported as
// "everything changed": a queue overflow, a watch the kernel dropped for a directory
// still in the tree, the root replaced (the directory that holds the root is watched
// for its name, so a link pointed elsewhere or the directory removed and made again
// is seen), a directory that could not be watched (the tree is then looked at again
// on every Drain until it can be). Not seen: a directory above the root's own parent
// renamed or replaced where the root is reached through a link.
class TreeWatcher {
 public:
  struct Change {
    std::string_view dir;   // the directory, relative to the root ("" for the root)
    std::string_view name;  // the entry in it; empty for the directory itself
    uint32_t mask = 0;      // inotify's IN_* bits
  };
  struct Options {
    // Most watches this watcher places; 0 for the kernel's limit alone. Reaching
    // either is a failure of Drain (ENOSPC).
    size_t max_watches = 0;
  };

  explicit TreeWatcher(std::string root, Options options);
  explicit TreeWatcher(std::string root) : TreeWatcher(std::move(root), Options{}) {}
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Reads every queued event and hands each to on_change, or says that everything may
  // have changed (true). The first call places the watches and reports everything.
  // An error means watches cannot be kept at all (no inotify, the watch limit
  // reached): the watcher is of no further use, and whoever relies on it must look at
  // the tree itself from now on.
  [[nodiscard]] Result<bool> Drain(const std::function<void(const Change&)>& on_change);

  size_t Watches() const { return dirs_.size(); }

  // While every directory is watched and nothing is wrong: the inotify descriptor,
  // whose queue (FIONREAD) tells another thread that a Drain would find nothing.
  // Otherwise -1. The descriptor stays open as long as the watcher lives.
  int QuietFd() const { return synced_ && !failed_ && fd_ ? fd_.Get() : -1; }

 private:
  // Watches the root and every directory below it again; drops the watches of
  // directories no longer found. False when some directory could not be watched.
  [[nodiscard]] Result<bool> resync();
  [[nodiscard]] Result<bool> watchBelow(int dir_fd, const std::string& rel,
                                        std::unordered_map<int, std::string>& found);
  [[nodiscard]] Result<int> addWatch(const std::string& rel, bool root);
  void fail();

  std::string root_;
  Options options_;
  UniqueFd fd_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
  int parent_wd_ = -1;  // the directory holding the root, watched for the root's name
  std::string root_name_;
  bool synced_ = false;  // every directory watched as of the last resync
  bool failed_ = false;
};

}  // namespace serverkit::file
