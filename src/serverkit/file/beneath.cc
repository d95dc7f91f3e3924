#include "serverkit/file/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <vector>

#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"

namespace serverkit::file {

namespace {

// As many links as the kernel follows in one resolution before it reports a loop.
constexpr int kMaxLinks = 40;
// openat2 reports EAGAIN when a concurrent rename might have let ".." escape; a few
// retries settle it, after which the walk decides.
constexpr int kMaxRetries = 4;

std::atomic<bool> force_walk{false};
// Set once the kernel turns out not to have openat2 (older kernels, some sandboxes).
std::atomic<bool> no_openat2{false};

bool createsFile(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int openat2Beneath(int dir_fd, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = createsFile(flags) ? mode : 0;  // anything else must be 0 for openat2
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(
      ::syscall(SYS_openat2, dir_fd, path.empty() ? "." : path.c_str(), &how, sizeof how));
}

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// The target of the link name in dir_fd (name empty: dir_fd is the link itself,
// opened with O_PATH | O_NOFOLLOW); nullopt with errno set when it is no link.
std::optional<std::string> readLink(int dir_fd, const char* name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir_fd, name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  if (static_cast<size_t>(n) == sizeof buf) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Resolves one path in user space: every component is opened without following links,
// links are read and their targets spliced into the rest of the path, and ".." pops a
// directory that this walk itself opened. The descriptors held are the directories on
// the way down, so nothing can be swapped under the walk.
class Walk {
 public:
  Walk(int dir_fd, std::string_view dir_name) : root_(dir_fd), dir_name_(dir_name) {}

  int Open(std::string_view path, int flags, mode_t mode) {
    if (path.starts_with('/')) return fail(EXDEV);
    todo_ = components(path);
    while (!todo_.empty()) {
      std::string name = std::move(todo_.front());
      todo_.pop_front();
      if (name == "..") {
        if (stack_.empty()) return fail(EXDEV);
        stack_.pop_back();
        continue;
      }
      if (!todo_.empty()) {
        if (!enter(name)) return -1;
        continue;
      }
      // The last component: opened as asked, except that a link is never followed by
      // the kernel but spliced in like any other.
      const int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        if ((flags & O_PATH) == 0 || (flags & O_NOFOLLOW) != 0) return fd;
        UniqueFd opened(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        if (!S_ISLNK(st.st_mode)) return opened.Release();
        if (!follow(opened.Get(), "")) return -1;
        continue;
      }
      if ((flags & O_NOFOLLOW) != 0 || (errno != ELOOP && errno != ENOTDIR)) return -1;
      // ELOOP is what O_NOFOLLOW gives for a link; ENOTDIR what O_DIRECTORY gives
      // first. Either way the entry decides: a link is followed, anything else fails.
      const int open_errno = errno;
      if (!follow(current(), name.c_str())) {
        if (errno == EINVAL) errno = open_errno;  // not a link after all
        return -1;
      }
    }
    // The path ended on a directory ("", ".", "a/.."): that directory itself.
    return ::openat(current(), ".", flags | O_CLOEXEC, mode);
  }

 private:
  int current() const { return stack_.empty() ? root_ : stack_.back().Get(); }

  static int fail(int err) {
    errno = err;
    return -1;
  }
  static bool failed(int err) {
    errno = err;
    return false;
  }

  // Steps into the directory name, following a link there.
  bool enter(const std::string& name) {
    UniqueFd fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      stack_.push_back(std::move(fd));
      return true;
    }
    if (!S_ISLNK(st.st_mode)) return failed(ENOTDIR);
    return follow(fd.Get(), "");
  }

  // Splices the target of a link into the path still to resolve.
  bool follow(int dir_fd, const char* name) {
    if (++links_ > kMaxLinks) return failed(ELOOP);
    std::optional<std::string> target = readLink(dir_fd, name);
    if (!target) return false;
    if (target->empty()) return failed(ENOENT);
    std::deque<std::string> parts = components(*target);
    if ((*target)[0] == '/') {
      // Absolute: inside only when it starts with a name of the root.
      std::optional<size_t> skip = rootPrefix(parts);
      if (!skip) return failed(EXDEV);
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(*skip));
      stack_.clear();
    }
    todo_.insert(todo_.begin(), parts.begin(), parts.end());
    return true;
  }

  // How many leading components of an absolute link target name the root, by its real
  // path or by the name it was reached under; nullopt when neither matches.
  std::optional<size_t> rootPrefix(const std::deque<std::string>& parts) {
    if (!aliases_) {
      aliases_.emplace();
      if (auto real = readLink(AT_FDCWD, ("/proc/self/fd/" + std::to_string(root_)).c_str());
          real && !real->empty() && (*real)[0] == '/') {
        aliases_->push_back(components(*real));
      }
      if (!dir_name_.empty()) {
        std::string absolute(dir_name_);
        if (absolute[0] != '/') {
          char cwd[PATH_MAX];
          if (::getcwd(cwd, sizeof cwd) != nullptr) {
            absolute = std::string(cwd) + "/" + absolute;
          } else {
            absolute.clear();
          }
        }
        if (!absolute.empty()) aliases_->push_back(components(CleanPath(absolute)));
      }
    }
    for (const auto& alias : *aliases_) {
      if (alias.size() <= parts.size() && std::equal(alias.begin(), alias.end(), parts.begin())) {
        return alias.size();
      }
    }
    return std::nullopt;
  }

  const int root_;
  const std::string_view dir_name_;
  std::vector<UniqueFd> stack_;
  std::deque<std::string> todo_;
  int links_ = 0;
  std::optional<std::vector<std::deque<std::string>>> aliases_;
};

}  // namespace

bool PlausibleBeneath(std::string_view path) {
  return path.find('\0') == std::string_view::npos && !path.starts_with('/');
}

int OpenBeneath(int dir_fd, std::string_view path, int flags, mode_t mode,
                std::string_view dir_name) {
  if (path.find('\0') != std::string_view::npos) {
    errno = ENOENT;
    return -1;
  }
  if (!force_walk.load(std::memory_order_relaxed) && !no_openat2.load(std::memory_order_relaxed)) {
    const std::string text(path);
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
      const int fd = openat2Beneath(dir_fd, text, flags | O_CLOEXEC, mode);
      if (fd >= 0) return fd;
      if (errno == EAGAIN) continue;
      if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
      // EXDEV may still be an absolute link that points inside, which the kernel
      // refuses outright; EPERM may be a sandbox that filters the call. The walk
      // decides both, and gives the true error.
      if (errno != ENOSYS && errno != EXDEV && errno != EPERM) return -1;
      break;
    }
  }
  return Walk(dir_fd, dir_name).Open(path, flags, mode);
}

namespace testing {
void ForceWalkResolution(bool on) { force_walk.store(on, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace serverkit::file
