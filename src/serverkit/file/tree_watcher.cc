#include "serverkit/file/tree_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace serverkit::file {

namespace {

// What changes an entry of a watched directory, or the directory itself. Content
// writes show as IN_MODIFY, times and modes (touch, chmod) as IN_ATTRIB.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_EXCL_UNLINK;

// Changes that add or take away directories, whose watches must follow.
constexpr uint32_t kDirMoves = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// A directory that vanished or was replaced by something else while it was looked
// at: the event of its parent reports that, so it is simply left out.
bool gone(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

std::string join(std::string_view rel, std::string_view name) {
  std::string out(rel);
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

TreeWatcher::TreeWatcher(std::string root, Options options)
    : root_(std::move(root)), options_(options) {
  const auto slash = root_.find_last_of('/');
  root_name_ = slash == std::string::npos ? root_ : root_.substr(slash + 1);
}

// The descriptor stays open: another thread may still look at its queue (QuietFd).
void TreeWatcher::fail() {
  failed_ = true;
  synced_ = false;
  dirs_.clear();
}

Result<int> TreeWatcher::addWatch(const std::string& rel, bool root) {
  const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
  // The root is followed when it is a link; nothing below it is.
  const uint32_t mask = root ? kMask : kMask | IN_DONT_FOLLOW;
  const int wd = ::inotify_add_watch(fd_.Get(), path.c_str(), mask);
  if (wd < 0) return Fail(SystemError("inotify_add_watch", path, errno));
  return wd;
}

Result<bool> TreeWatcher::watchBelow(int dir_fd, const std::string& rel,
                                     std::unordered_map<int, std::string>& found) {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return false;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return false;
  }
  std::vector<std::string> subdirs;
  bool complete = true;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || hidden(name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.emplace_back(name);
  }
  if (errno != 0) complete = false;
  ::closedir(dir);

  for (const std::string& name : subdirs) {
    if (options_.max_watches != 0 && found.size() >= options_.max_watches) {
      return Fail(SystemError("inotify_add_watch", root_ + "/" + join(rel, name), ENOSPC));
    }
    const std::string child = join(rel, name);
    // Watched before it is listed: whatever appears in it after the listing is
    // reported, whatever was there before is found by the listing.
    auto wd = addWatch(child, false);
    if (!wd) {
      const int err = wd.error().Errno();
      if (err == ENOSPC || err == ENOMEM) return Fail(std::move(wd.error()));
      if (!gone(err)) complete = false;
      continue;
    }
    found[*wd] = child;
    const UniqueFd sub(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (!gone(errno)) complete = false;
      continue;
    }
    auto below = watchBelow(sub.Get(), child, found);
    if (!below) return below;
    complete = complete && *below;
  }
  return complete;
}

Result<bool> TreeWatcher::resync() {
  std::unordered_map<int, std::string> found;
  bool complete = false;
  // The root's own name in its parent: a link pointed elsewhere, or the directory
  // replaced, shows there.
  const auto slash = root_.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : root_.substr(0, slash + 1);
  const int pwd = ::inotify_add_watch(fd_.Get(), parent.c_str(),
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (pwd < 0 && (errno == ENOSPC || errno == ENOMEM)) {
    return Fail(SystemError("inotify_add_watch", parent, errno));
  }
  parent_wd_ = pwd;
  const UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root) {
    auto wd = addWatch("", true);
    if (wd) {
      found[*wd] = "";
      auto below = watchBelow(root.Get(), "", found);
      if (!below) return Fail(std::move(below.error()));
      complete = *below && pwd >= 0;
    } else if (wd.error().Errno() == ENOSPC || wd.error().Errno() == ENOMEM) {
      return Fail(std::move(wd.error()));
    }
  }
  // Watches of directories no longer in the tree go; the kernel then queues
  // IN_IGNORED for them, which Drain passes over since they are no longer listed.
  for (const auto& [wd, rel] : dirs_) {
    if (!found.contains(wd)) ::inotify_rm_watch(fd_.Get(), wd);
  }
  dirs_ = std::move(found);
  synced_ = complete;
  return complete;
}

Result<bool> TreeWatcher::Drain(const std::function<void(const Change&)>& on_change) {
  if (failed_) return Fail(SystemError("inotify", root_, ENOSPC));
  bool everything = false;
  bool need_resync = !synced_;
  if (!fd_) {
    fd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
      failed_ = true;
      return Fail(SystemError("inotify_init1", root_, errno));
    }
    everything = true;
    need_resync = true;
  }
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      fail();
      return Fail(SystemError("read", "inotify", err));
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        everything = true;
        need_resync = true;
        continue;
      }
      if (ev->wd == parent_wd_) {
        const bool root_named = ev->len > 0 && std::string_view(ev->name) == root_name_;
        if (root_named || (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          everything = true;
          need_resync = true;
        }
        continue;
      }
      const auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;  // a watch already given up
      if ((ev->mask & IN_IGNORED) != 0) {
        // Dropped by the kernel while the directory still counted as in the tree
        // (its file system went away): what happens there is no longer seen.
        dirs_.erase(it);
        everything = true;
        need_resync = true;
        continue;
      }
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // Its parent reports the name that went; the root has no parent here. A
        // directory moved away keeps its watch in the kernel: give it up, and let
        // the resync watch it again if it only moved within the tree.
        if (it->second.empty()) everything = true;
        if ((ev->mask & IN_MOVE_SELF) != 0) ::inotify_rm_watch(fd_.Get(), ev->wd);
        dirs_.erase(it);
        need_resync = true;
        continue;
      }
      const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      if ((ev->mask & IN_ISDIR) != 0 && (ev->mask & kDirMoves) != 0) need_resync = true;
      on_change(Change{.dir = it->second, .name = name, .mask = ev->mask});
    }
  }
  if (need_resync) {
    auto complete = resync();
    if (!complete) {
      fail();
      return Fail(std::move(complete.error()));
    }
    // Until every directory is watched, nothing can be promised about the tree.
    if (!*complete) everything = true;
  }
  return everything;
}

}  // namespace serverkit::file
