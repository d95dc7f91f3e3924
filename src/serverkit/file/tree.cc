#include "serverkit/file/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "serverkit/file/beneath.h"
#include "serverkit/file/file.h"

namespace serverkit::file {

namespace {

// Deeper than any library; a tree deeper than this is refused rather than recursed into.
constexpr int kMaxRemoveDepth = 256;

// Removes name in dir_fd and, for a directory, what it holds; 0 or an errno.
int removeTree(int dir_fd, const char* name, int depth) {
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  if (depth > kMaxRemoveDepth) return ELOOP;
  const UniqueFd dir(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? 0 : errno;
  auto names = ListDir(dir.Get(), name);
  if (!names) return names.error().Errno();
  for (const auto& n : *names) {
    if (const int err = removeTree(dir.Get(), n.c_str(), depth + 1); err != 0) return err;
  }
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

std::string_view lastElement(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string_view parentOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

Tree::Tree(std::string root) : root_(std::move(root)) {}

std::optional<std::string_view> Tree::Relative(std::string_view path) const {
  if (root_ == ".") {
    if (path == ".") return std::string_view();
    return path;
  }
  if (!path.starts_with(root_)) return std::nullopt;
  std::string_view rest = path.substr(root_.size());
  if (rest.empty()) return rest;
  if (rest[0] != '/') return std::nullopt;
  return rest.substr(1);
}

Error Tree::failure(std::string_view op, std::string_view path, int err) const {
  if (err == EXDEV)
    return Error(fmt::format("{} {}: leads out of {}", op, path, root_), nullptr, err);
  return SystemError(op, path, err);
}

Result<int> Tree::rootFd() const {
  // Opening the root costs a descriptor and twice a status query, on every request
  // that reads a document; each thread keeps it open instead, and a status query of
  // the root's path tells whether it still names the same directory (an operator may
  // point a linked root elsewhere; tests change the working directory).
  struct Cached {
    std::string path;
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  thread_local std::vector<Cached> cache;
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return Fail(SystemError("open", root_, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SystemError("open", root_, ENOTDIR));
  auto it =
      std::find_if(cache.begin(), cache.end(), [&](const Cached& c) { return c.path == root_; });
  if (it != cache.end() && it->dev == st.st_dev && it->ino == st.st_ino) return it->fd.Get();
  UniqueFd fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // What the descriptor names counts, should the path have changed since the query.
  if (!fd || ::fstat(fd.Get(), &st) != 0) return Fail(SystemError("open", root_, errno));
  if (it == cache.end()) it = cache.insert(cache.end(), Cached{root_});
  it->fd = std::move(fd);
  it->dev = st.st_dev;
  it->ino = st.st_ino;
  return it->fd.Get();
}

Result<UniqueFd> Tree::Open(std::string_view path, int flags, mode_t mode) const {
  const auto rel = Relative(path);
  if (!rel) return Fail(failure("open", path, EXDEV));
  auto root = rootFd();
  if (!root) return Fail(std::move(root.error()));
  UniqueFd fd(OpenBeneath(*root, *rel, flags, mode, root_));
  if (!fd) return Fail(failure("open", path, errno));
  return fd;
}

Result<Tree::Parent> Tree::OpenParent(std::string_view path, std::string_view op) const {
  const auto rel = Relative(path);
  if (!rel || rel->empty()) return Fail(failure(op, path, EXDEV));
  const std::string_view name = lastElement(*rel);
  if (name.empty() || name == "." || name == "..") return Fail(failure(op, path, EXDEV));
  auto root = rootFd();
  if (!root) return Fail(std::move(root.error()));
  UniqueFd dir(OpenBeneath(*root, parentOf(*rel), O_RDONLY | O_DIRECTORY, 0, root_));
  if (!dir) return Fail(failure(op, path, errno));
  return Parent{std::move(dir), std::string(name)};
}

Status Tree::MkdirAll(std::string_view path, mode_t mode) const {
  const auto rel = Relative(path);
  if (!rel) return Fail(failure("mkdir", path, EXDEV));
  auto root = rootFd();
  if (!root && root.error().Errno() == ENOENT) {
    // The root comes first, made the plain way: it is where confinement starts.
    if (Status made = file::MkdirAll(root_, mode); !made) return made;
    root = rootFd();
  }
  if (!root) return Fail(std::move(root.error()));
  // Each step is resolved from the root again, so a link on the way that stays inside
  // works and one that leads out is refused; the new directory is made in the
  // directory the previous step resolved to, and mkdirat never follows a link.
  UniqueFd parent;
  size_t end = 0;
  while (end < rel->size()) {
    const size_t slash = rel->find('/', end);
    end = slash == std::string_view::npos ? rel->size() : slash;
    const std::string_view so_far = rel->substr(0, end);
    const std::string_view name = lastElement(so_far);
    const std::string shown =
        root_ == "." ? std::string(so_far) : root_ + "/" + std::string(so_far);
    ++end;
    if (name.empty() || name == ".") continue;
    UniqueFd dir(OpenBeneath(*root, so_far, O_PATH | O_DIRECTORY, 0, root_));
    if (!dir && errno == ENOENT && name != "..") {
      const int at = parent ? parent.Get() : *root;
      if (::mkdirat(at, std::string(name).c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(failure("mkdir", shown, errno));
      }
      dir = UniqueFd(OpenBeneath(*root, so_far, O_PATH | O_DIRECTORY, 0, root_));
    }
    if (!dir) return Fail(failure("mkdir", shown, errno));
    parent = std::move(dir);
  }
  return {};
}

Status Tree::Remove(std::string_view path) const {
  auto parent = OpenParent(path, "remove");
  if (!parent) return Fail(std::move(parent.error()));
  const int dir = parent->dir.Get();
  const char* name = parent->name.c_str();
  if (::unlinkat(dir, name, 0) == 0) return {};
  const int unlink_errno = errno;
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return {};
  // Removing a directory fails with ENOTDIR for anything that is not one; otherwise
  // its reason is the telling one (a directory that is not empty).
  const int rmdir_errno = errno;
  return Fail(failure("remove", path, rmdir_errno != ENOTDIR ? rmdir_errno : unlink_errno));
}

Status Tree::RenameNoReplace(std::string_view from, std::string_view to) const {
  auto source = OpenParent(from, "rename");
  if (!source) return Fail(std::move(source.error()));
  auto target = OpenParent(to, "rename");
  if (!target) return Fail(std::move(target.error()));
  if (::renameat2(source->dir.Get(), source->name.c_str(), target->dir.Get(), target->name.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return {};
  }
  const int err = errno;
  return Fail(SystemError("rename", std::string(from) + " " + std::string(to), err));
}

Status Tree::RemoveAll(std::string_view path) const {
  auto parent = OpenParent(path, "unlinkat");
  if (!parent) {
    if (parent.error().Errno() == ENOENT) return {};
    return Fail(std::move(parent.error()));
  }
  if (const int err = removeTree(parent->dir.Get(), parent->name.c_str(), 0); err != 0) {
    return Fail(failure("unlinkat", path, err));
  }
  return {};
}

bool LeadsOut(const Error& err) { return err.Errno() == EXDEV; }

}  // namespace serverkit::file
