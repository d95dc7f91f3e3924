/*
 * Passes changes in the library tree from one process-wide watcher to the registered listeners. A
 * successful drain sends single changes first, then an "everything" notice: to all listeners if
 * the watcher reports it, otherwise just to those registered since the last successful drain.
 * After a watcher failure, drains return false without retrying until the feed is reset.
 */
#include "service/library_feed.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serverkit/file/tree_watcher.h"
#include "serverkit/log/log.h"
#include "service/paths.h"

namespace marrow::service {

namespace {

struct Feed {
  std::mutex mu;
  std::optional<serverkit::file::TreeWatcher> watcher;
  std::vector<LibraryListener> listeners;
  // Holds indexes into listeners, which stay valid because that vector is only appended to.
  std::vector<size_t> fresh;  // listeners that have not yet been told "everything"
  bool failed = false;
  size_t max_watches = 0;
};

Feed& feed() {
  static Feed f;
  return f;
}

}  // namespace

void OnLibraryChange(LibraryListener listener) {
  Feed& f = feed();
  const std::lock_guard lock(f.mu);
  f.fresh.push_back(f.listeners.size());
  f.listeners.push_back(std::move(listener));
}

bool DrainLibraryChanges() {
  Feed& f = feed();
  // Held while listeners run, so a listener must not call back into the feed: the mutex is not
  // recursive.
  const std::lock_guard lock(f.mu);
  if (f.failed) return false;
  if (!f.watcher) {
    f.watcher.emplace(std::string(kContentRoot),
                      serverkit::file::TreeWatcher::Options{.max_watches = f.max_watches});
  }
  auto everything = f.watcher->Drain([&f](const serverkit::file::TreeWatcher::Change& c) {
    const LibraryChange change{.dir = c.dir, .name = c.name, .mask = c.mask};
    for (const auto& listener : f.listeners) listener(change);
  });
  if (!everything) {
    f.failed = true;
    f.watcher.reset();
    MKB_LOG_WARN(
        "cannot watch the library for changes ({}); the overview is read from disk for every "
        "request",
        everything.error().Text());
    return false;
  }
  if (*everything) {
    for (const auto& listener : f.listeners) listener(LibraryChange{.everything = true});
  } else {
    for (const size_t i : f.fresh) f.listeners[i](LibraryChange{.everything = true});
  }
  f.fresh.clear();
  return true;
}

void ResetLibraryFeedForTest(size_t max_watches) {
  Feed& f = feed();
  const std::lock_guard lock(f.mu);
  f.watcher.reset();
  f.failed = false;
  f.max_watches = max_watches;
  f.fresh.clear();
  // Changes made between the old watcher and the next go unseen, so each listener must start over.
  for (size_t i = 0; i < f.listeners.size(); ++i) f.fresh.push_back(i);
}

}  // namespace marrow::service
