#include "service/library/library_feed.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serverkit/file/tree_watcher.h"
#include "serverkit/log/log.h"
#include "service/library/kind.h"
#include "service/library/paths.h"

namespace marrow::service {

namespace {

struct Feed {
  std::mutex mu;
  // Watchers given up are kept, with their descriptors open: a thread on the quick
  // path below may still be looking at one's queue.
  std::vector<std::unique_ptr<serverkit::file::TreeWatcher>> retired;
  std::unique_ptr<serverkit::file::TreeWatcher> watcher;
  // The watcher's descriptor while every directory is watched; -1 otherwise.
  std::atomic<int> quiet_fd{-1};
  // Drains under way: one may have taken events from the queue and not yet told the
  // listeners.
  std::atomic<int> draining{0};
  std::vector<LibraryListener> listeners;
  std::vector<size_t> fresh;  // listeners that have not yet been told "everything"
  bool failed = false;
  size_t max_watches = 0;
  std::vector<const std::vector<std::string>*> own;  // the server's changes in flight
};

Feed& feed() {
  static Feed f;
  return f;
}

bool drainLocked(Feed& f);

// The same entry, or one inside the other.
bool overlaps(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || a.empty() || b[a.size()] == '/');
}

std::string_view parentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether a change on disk is one of the server's own changes in flight.
bool own(const Feed& f, std::string_view dir, std::string_view name) {
  if (f.own.empty() || name.empty()) return false;
  std::string path(dir);
  if (!path.empty()) path.push_back('/');
  path.append(name);
  const EntryKind kind = KindOf(name);
  // A document's page goes with it.
  const std::string_view entry =
      kind == EntryKind::kPage ? std::string_view(path).substr(0, path.size() - kPageSuffix.size())
                               : std::string_view(path);
  for (const std::vector<std::string>* change : f.own) {
    for (const std::string& p : *change) {
      if (p.empty()) continue;
      if (overlaps(entry, p) || (kind == EntryKind::kHidden && dir == parentOf(p))) return true;
    }
  }
  return false;
}

}  // namespace

void OnLibraryChange(LibraryListener listener) {
  Feed& f = feed();
  const std::lock_guard lock(f.mu);
  f.fresh.push_back(f.listeners.size());
  f.listeners.push_back(std::move(listener));
  f.quiet_fd.store(-1);  // so the next drain takes the lock and tells it everything
}

bool DrainLibraryChanges() {
  Feed& f = feed();
  // The quick path, without the lock: nothing queued, and no other drain holding
  // events it has not yet handed on, means the listeners know every change so far.
  if (const int fd = f.quiet_fd.load(); fd >= 0) {
    int queued = -1;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 && f.draining.load() == 0) return true;
  }
  const std::lock_guard lock(f.mu);
  if (f.failed) return false;
  if (!f.watcher) {
    f.watcher = std::make_unique<serverkit::file::TreeWatcher>(
        std::string(kContentRoot),
        serverkit::file::TreeWatcher::Options{.max_watches = f.max_watches});
  }
  f.draining.fetch_add(1);
  const bool ok = drainLocked(f);
  f.quiet_fd.store(ok && f.watcher ? f.watcher->QuietFd() : -1);
  f.draining.fetch_sub(1);
  return ok;
}

namespace {

bool drainLocked(Feed& f) {
  auto everything = f.watcher->Drain([&f](const serverkit::file::TreeWatcher::Change& c) {
    if (own(f, c.dir, c.name)) return;
    const LibraryChange change{.dir = c.dir, .name = c.name, .mask = c.mask};
    for (const auto& listener : f.listeners) listener(change);
  });
  if (!everything) {
    f.failed = true;
    f.retired.push_back(std::move(f.watcher));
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

}  // namespace

void BeginOwnChange(const std::vector<std::string>* paths) {
  Feed& f = feed();
  const std::lock_guard lock(f.mu);
  f.own.push_back(paths);
}

void EndOwnChange(const std::vector<std::string>* paths) {
  Feed& f = feed();
  const std::lock_guard lock(f.mu);
  f.own.erase(std::find(f.own.begin(), f.own.end(), paths));
}

void ResetLibraryFeedForTest(size_t max_watches) {
  Feed& f = feed();
  const std::lock_guard lock(f.mu);
  f.quiet_fd.store(-1);
  if (f.watcher) f.retired.push_back(std::move(f.watcher));
  f.failed = false;
  f.max_watches = max_watches;
  f.fresh.clear();
  for (size_t i = 0; i < f.listeners.size(); ++i) f.fresh.push_back(i);
}

}  // namespace marrow::service
