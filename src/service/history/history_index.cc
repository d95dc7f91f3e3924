// The index kept in memory: HEAD's tree, brought in line with the library on disk path
// by path before each commit. What is kept is what the library's rule of names keeps:
// sources and ordering files, in folders that are not hidden, never a link; rendered
// HTML and hidden names are derived or not the library's text.
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/history/history_internal.h"
#include "service/history/pack_writer.h"
#include "service/library/kind.h"
#include "service/library/paths.h"
#include "service/library/walk.h"

namespace marrow::service::history_internal {

namespace {

using serverkit::file::UniqueFd;

bool keptFile(std::string_view name) {
  const EntryKind kind = KindOf(name);
  return kind == EntryKind::kEntry || kind == EntryKind::kOrdering;
}
// A folder named as a page is a folder all the same.
bool keptFolder(std::string_view name) {
  const EntryKind kind = KindOf(name);
  return kind == EntryKind::kEntry || kind == EntryKind::kPage;
}

Result<std::string> readAll(int fd, std::string_view shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", shown, errno));
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", shown, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The content root, opened through ContentTree(); below it nothing is followed: every
// step is an openat with O_NOFOLLOW, so a symbolic link is never kept nor walked into.
Result<UniqueFd> openRoot() { return ContentTree().Open(kContentRoot, O_RDONLY | O_DIRECTORY); }

bool absentErrno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// What lies at rel (relative to the content root), reached without following a link.
struct OnDisk {
  // Nothing: also a link, a device...; NoRoot: not even the content root is there.
  enum Kind { Nothing, File, Dir, NoRoot } kind = Nothing;
  UniqueFd fd;
};

Result<OnDisk> lookUp(std::string_view rel) {
  auto root = openRoot();
  if (!root) {
    if (absentErrno(root.error().Errno())) return OnDisk{OnDisk::NoRoot, {}};
    return Fail(std::move(root.error()));
  }
  UniqueFd dir = std::move(*root);
  const std::vector<std::string_view> parts = splitPath(rel);
  if (parts.empty()) return OnDisk{OnDisk::Dir, std::move(dir)};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    UniqueFd next(
        ::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (absentErrno(errno)) return OnDisk{};
      return Fail(SystemError("open", dirPath(rel), errno));
    }
    dir = std::move(next);
  }
  const std::string name(parts.back());
  struct stat st {};
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (absentErrno(errno)) return OnDisk{};
    return Fail(SystemError("lstat", dirPath(rel), errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return OnDisk{};
  const bool is_dir = S_ISDIR(st.st_mode);
  // O_NONBLOCK: something swapped in for the file since the query (a pipe) does not
  // hold the open up; the type is checked again on the descriptor.
  UniqueFd fd(::openat(dir.Get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (is_dir ? O_DIRECTORY : O_NONBLOCK)));
  if (!fd) {
    if (absentErrno(errno)) return OnDisk{};
    return Fail(SystemError("open", dirPath(rel), errno));
  }
  if (::fstat(fd.Get(), &st) != 0) return Fail(SystemError("stat", dirPath(rel), errno));
  if (S_ISDIR(st.st_mode) != is_dir || (!is_dir && !S_ISREG(st.st_mode))) return OnDisk{};
  return OnDisk{is_dir ? OnDisk::Dir : OnDisk::File, std::move(fd)};
}

// Puts data at path into the index (a blob written only when the index does not hold
// that content there already).
Status addFile(History& h, const std::string& path, std::string_view data) {
  git_oid id;
  if (git_odb_hash(&id, data.data(), data.size(), GIT_OBJECT_BLOB) < 0) {
    return Fail(gitError("hash " + path));
  }
  if (const git_index_entry* e = git_index_get_bypath(h.index.get(), path.c_str(), 0);
      e != nullptr && git_oid_equal(&e->id, &id) && e->mode == GIT_FILEMODE_BLOB) {
    return {};
  }
  if (h.pack != nullptr) {
    if (Status packed = h.pack->Add(id, GIT_OBJECT_BLOB, data); !packed) {
      return Fail(Wrap(std::move(packed.error()), "store " + path + " in the history"));
    }
  } else if (git_blob_create_from_buffer(&id, h.repo.get(), data.data(), data.size()) < 0) {
    return Fail(gitError("store " + path + " in the history"));
  }
  // The index is the history's own, not the bare repository's, so the blob is written
  // above and the entry added as it is (git_index_add_from_buffer wants an owner).
  git_index_entry entry{};
  entry.mode = GIT_FILEMODE_BLOB;
  entry.id = id;
  entry.path = path.c_str();
  entry.file_size = static_cast<uint32_t>(std::min<size_t>(data.size(), UINT32_MAX));
  if (git_index_add(h.index.get(), &entry) < 0) {
    return Fail(gitError("add " + path + " to the history"));
  }
  return {};
}

// Removes the index's entry at path itself (not what lies below it).
Status removeEntry(History& h, const std::string& path) {
  if (git_index_remove_bypath(h.index.get(), path.c_str()) < 0) {
    return Fail(gitError("remove " + path + " from the history"));
  }
  return {};
}

// Removes the index's file entries at the folders on path's way, which a folder now
// stands in for on disk.
Status removeFileAncestors(History& h, std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (auto st = removeEntry(h, std::string(path.substr(0, slash))); !st) return st;
  }
  return {};
}

// Removes path and everything below it from the index.
Status removePath(History& h, const std::string& path) {
  if (git_index_remove_bypath(h.index.get(), path.c_str()) < 0 ||
      git_index_remove_directory(h.index.get(), path.c_str(), 0) < 0) {
    return Fail(gitError("remove " + path + " from the history"));
  }
  return {};
}

// The text of the file entry of the walk, read through its folder; nothing when it is
// gone, or is no longer a regular file.
Result<std::optional<std::string>> readEntry(const WalkEntry& e) {
  const UniqueFd file(
      ::openat(e.folder_fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (absentErrno(errno)) return std::nullopt;  // gone, or a link put in its place
    return Fail(SystemError("open", e.path, errno));
  }
  struct stat st {};
  if (::fstat(file.Get(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  auto data = readAll(file.Get(), e.path);
  if (!data) return Fail(std::move(data.error()));
  return std::move(*data);
}

// Adds every kept file below the folder rel to the index and notes its path in seen:
// the text of a document the change wrote from stored, any other read from disk. A
// file that cannot be read is logged and left as the index has it.
Status addFolder(History& h, const std::string& rel, const StoredTexts& stored,
                 std::unordered_set<std::string>& seen) {
  Status failed;
  Status walked = WalkLibrary(rel, [&](const WalkEntry& e) {
    std::string path(e.rel);
    if (S_ISDIR(e.st.st_mode)) {
      if (!keptFolder(e.name)) return Visit::kSkip;
      failed = removeEntry(h, path);
      return failed ? Visit::kGo : Visit::kStop;
    }
    if (!S_ISREG(e.st.st_mode) || !keptFile(e.name)) return Visit::kSkip;
    if (const auto it = stored.find(path); it != stored.end()) {
      failed = addFile(h, path, it->second);
    } else {
      auto data = readEntry(e);
      if (!data) {
        MKB_LOG_ERROR("history: {}; kept as last recorded", data.error().Text());
      } else if (!*data) {
        return Visit::kSkip;
      } else {
        failed = addFile(h, path, **data);
      }
    }
    if (!failed) return Visit::kStop;
    seen.insert(std::move(path));
    return Visit::kSkip;
  });
  if (!walked) return walked;
  return failed;
}

// Brings the index in line with the folder rel on disk: what is there added, entries
// below it that are gone removed.
Status syncFolder(History& h, const std::string& rel, const StoredTexts& stored) {
  std::unordered_set<std::string> seen;
  // A folder recorded whole (an import, the first start) may bring thousands of new
  // objects: they go into packs of their own rather than a loose file each.
  PackWriter pack(h.odb.get());
  h.pack = &pack;
  Status added = addFolder(h, rel, stored, seen);
  h.pack = nullptr;
  // The folder itself gone since it was looked up: nothing below it is left.
  if (!added && !rel.empty() &&
      (added.error().Errno() == ENOENT || added.error().Errno() == ENOTDIR)) {
    seen.clear();
    added = Status();
  }
  if (added) added = pack.Finish();
  if (!added) return added;
  if (pack.Written() > 0 && git_odb_refresh(h.odb.get()) < 0) {
    return Fail(gitError("read the history's new pack"));
  }
  const std::string prefix = rel.empty() ? std::string() : rel + "/";
  std::vector<std::string> gone;
  size_t pos = 0;
  if (git_index_find_prefix(&pos, h.index.get(), prefix.c_str()) == 0) {
    for (const size_t n = git_index_entrycount(h.index.get()); pos < n; ++pos) {
      const git_index_entry* e = git_index_get_byindex(h.index.get(), pos);
      if (e == nullptr || !std::string_view(e->path).starts_with(prefix)) break;
      if (!seen.contains(e->path)) gone.emplace_back(e->path);
    }
  }
  for (const std::string& path : gone) {
    if (auto st = removeEntry(h, path); !st) return st;
  }
  return {};
}

// Whether path could be kept at all: clean, relative, below no hidden folder.
bool keptPath(std::string_view path) {
  const std::vector<std::string_view> parts = splitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return false;
    if (i + 1 < parts.size() && !keptFolder(parts[i])) return false;
  }
  return true;
}

// Puts data in the index at path, a file now, where a folder (or, on its way, a file)
// may have been.
Status putFile(History& h, const std::string& path, std::string_view data) {
  if (git_index_remove_directory(h.index.get(), path.c_str(), 0) < 0) {
    return Fail(gitError("remove " + path + " from the history"));
  }
  if (auto st = removeFileAncestors(h, path); !st) return st;
  return addFile(h, path, data);
}

}  // namespace

bool outsideLibrary(std::string_view requested) {
  const std::string path = serverkit::file::CleanPath(requested);
  return path == ".." || path.starts_with("../") || path.starts_with('/');
}

Status applyPath(History& h, std::string_view requested, const StoredTexts& stored) {
  std::string path = serverkit::file::CleanPath(requested);
  if (path == ".") path.clear();
  if (!keptPath(path)) {
    if (outsideLibrary(path)) {
      return Fail(fmt::format("history: path \"{}\" is outside the library", requested));
    }
    return {};  // below a hidden folder: never kept
  }
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  // A document the change wrote is in place as it was told: not read back.
  if (const auto it = stored.find(path); it != stored.end() && keptFile(name)) {
    return putFile(h, path, it->second);
  }
  auto found = lookUp(path);
  if (!found) return Fail(std::move(found.error()));
  switch (found->kind) {
    case OnDisk::File: {
      if (!keptFile(name)) return removePath(h, path);
      auto data = readAll(found->fd.Get(), dirPath(path));
      if (!data) return Fail(std::move(data.error()));
      return putFile(h, path, *data);
    }
    case OnDisk::Dir:
      if (!path.empty()) {
        if (!keptFolder(name)) return removePath(h, path);
        if (auto st = removeEntry(h, path); !st) return st;
        if (auto st = removeFileAncestors(h, path); !st) return st;
      }
      return syncFolder(h, path, stored);
    case OnDisk::NoRoot:
      // A root gone (an operator pointing its link elsewhere) is no deletion of the
      // library; a new history starts empty.
      if (git_index_entrycount(h.index.get()) == 0) return {};
      return Fail(fmt::format("history: the content root {} is not there; {} not recorded",
                              kContentRoot, dirPath(path)));
    case OnDisk::Nothing:
      break;
  }
  return removePath(h, path);
}

Status loadHead(History& h) {
  const int unborn = git_repository_head_unborn(h.repo.get());
  if (unborn < 0) return Fail(gitError("read the history's HEAD"));
  h.head.reset();
  if (unborn == 1) {
    if (git_index_clear(h.index.get()) < 0) return Fail(gitError("clear the history's index"));
    h.index_stale = false;
    return {};
  }
  git_oid head;
  if (git_reference_name_to_id(&head, h.repo.get(), "HEAD") < 0) {
    return Fail(gitError("read the history's HEAD"));
  }
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, h.repo.get(), &head) < 0) {
    return Fail(gitError("read the history's last commit"));
  }
  const CommitPtr commit(c);
  git_tree* t = nullptr;
  if (git_commit_tree(&t, commit.get()) < 0) return Fail(gitError("read the history's tree"));
  const TreePtr tree(t);
  if (git_index_read_tree(h.index.get(), tree.get()) < 0) {
    return Fail(gitError("read the history's tree"));
  }
  h.head = head;
  h.head_tree = *git_tree_id(tree.get());
  h.index_stale = false;
  return {};
}

}  // namespace marrow::service::history_internal
