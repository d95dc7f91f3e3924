#include "service/library/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "service/library/paths.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Status;
using serverkit::SystemError;
using serverkit::file::UniqueFd;

// Deeper than any library; what lies below is not walked.
constexpr int kMaxDepth = 256;
// How often an entry that turns from a folder into something else between its status
// query and its opening is looked at again before it counts as gone.
constexpr int kLookRounds = 4;

std::atomic<uint64_t> library_walks{0};

std::function<void(WalkStep, const std::string&)>& walkHook() {
  static std::function<void(WalkStep, const std::string&)> hook;
  return hook;
}

void reach(WalkStep step, const std::string& path) {
  if (const auto& hook = walkHook()) hook(step, path);
}

// Errors that say the entry is no longer there: a change made at the same time, not a
// fault of the library.
bool gone(int err) { return err == ENOENT || err == ESTALE; }

// An entry as the walk found it; a folder to enter comes open and listed, so that the
// status given for it is that of the folder whose names are walked.
struct Entry {
  struct stat st {};
  UniqueFd dir;
  std::vector<std::string> names;
};

class Walker {
 public:
  Walker(const WalkVisitor& visit, const WalkFailure& failed) : visit_(visit), failed_(failed) {}

  // Walks path (a folder open as fd, its names listed). Gives false when the walk is
  // to stop.
  bool Walk(int fd, const std::string& path, std::vector<std::string> names, int depth) {
    std::sort(names.begin(), names.end());
    reach(WalkStep::kListed, path);
    for (const std::string& name : names) {
      const EntryKind kind = KindOf(name);
      if (kind == EntryKind::kHidden) continue;
      std::string child = path;
      child.append("/").append(name);
      auto found = look(fd, name, child, depth);
      if (!found) {
        if (!fail(child, found.error())) return false;
        continue;
      }
      if (!*found) continue;
      Entry& entry = **found;
      const std::string_view rel = std::string_view(child).substr(kContentRoot.size() + 1);
      const Visit next = visit_(WalkEntry{child, rel, name, kind, entry.st, fd});
      if (next == Visit::kStop) {
        stopped_ = true;
        return false;
      }
      if (next == Visit::kGo && entry.dir &&
          !Walk(entry.dir.Get(), child, std::move(entry.names), depth + 1)) {
        return false;
      }
    }
    return true;
  }

  bool Stopped() const { return stopped_; }
  Status Error() const { return error_; }

  // Records a failure; true when the walk goes on.
  bool fail(const std::string& path, const serverkit::Error& err) {
    if (failed_ && failed_(path, err)) return true;
    error_ = Fail(err);
    return false;
  }

 private:
  // The entry name of the folder open as fd (child is its walk path), as it is now;
  // nullopt when it is no longer there. A folder comes open and listed.
  serverkit::Result<std::optional<Entry>> look(int fd, const std::string& name,
                                               const std::string& child, int depth) {
    for (int round = 0; round < kLookRounds; ++round) {
      Entry entry;
      if (::fstatat(fd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (gone(err)) return std::nullopt;
        return Fail(SystemError("lstat", child, err));
      }
      if (!S_ISDIR(entry.st.st_mode)) return entry;
      if (depth >= kMaxDepth) return Fail(SystemError("open", child, ELOOP));
      reach(WalkStep::kQueried, child);
      // Opened without following a link, so a folder swapped for a link after the
      // status query is not followed either: it is looked at again, as is one swapped
      // for a file.
      entry.dir =
          UniqueFd(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!entry.dir) {
        const int err = errno;
        if (err == ENOTDIR || err == ELOOP) continue;
        if (gone(err)) return std::nullopt;
        return Fail(SystemError("open", child, err));
      }
      reach(WalkStep::kOpened, child);
      auto listed = serverkit::file::ListDir(entry.dir.Get(), child);
      if (!listed) {
        if (gone(listed.error().Errno())) return std::nullopt;
        return Fail(std::move(listed.error()));
      }
      // A folder removed since it was opened reads as empty; it has no links left.
      if (::fstat(entry.dir.Get(), &entry.st) != 0) {
        return Fail(SystemError("fstat", child, errno));
      }
      if (entry.st.st_nlink == 0) return std::nullopt;
      entry.names = std::move(*listed);
      return entry;
    }
    return std::nullopt;
  }

  const WalkVisitor& visit_;
  const WalkFailure& failed_;
  bool stopped_ = false;
  Status error_;
};

}  // namespace

Status WalkLibrary(std::string_view folder, const WalkVisitor& visit, const WalkFailure& failed) {
  const std::string path = dirPath(folder);
  if (folder.empty()) library_walks.fetch_add(1);
  Walker walker(visit, failed);
  // The root itself is followed when it is a link; below it, no link is, on the way to
  // the folder either.
  const std::string root(kContentRoot);
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", root, errno));
  for (std::string_view rest = folder; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string step(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    fd =
        UniqueFd(::openat(fd.Get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Fail(SystemError("open", path, errno));
  }
  auto names = serverkit::file::ListDir(fd.Get(), path);
  if (!names) return Fail(std::move(names.error()));
  const int depth =
      folder.empty() ? 0 : static_cast<int>(std::count(folder.begin(), folder.end(), '/')) + 1;
  if (!walker.Walk(fd.Get(), path, std::move(*names), depth) && !walker.Stopped()) {
    return walker.Error();
  }
  return {};
}

uint64_t LibraryWalksForTest() { return library_walks.load(); }

void SetWalkHookForTest(std::function<void(WalkStep, const std::string& path)> hook) {
  walkHook() = std::move(hook);
}

}  // namespace marrow::service
