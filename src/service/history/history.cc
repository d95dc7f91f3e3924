#include "service/history/history.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/base/codes.h"
#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/history/history_fault.h"
#include "service/history/history_repair.h"
#include "service/history/pack_writer.h"
#include "service/library/paths.h"

namespace marrow::service {

namespace {

using serverkit::Error;
using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
using serverkit::SystemError;
using serverkit::file::UniqueFd;

// Every libgit2 handle is owned by one of these.
template <auto Free>
struct GitFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using RepoPtr = std::unique_ptr<git_repository, GitFree<&git_repository_free>>;
using IndexPtr = std::unique_ptr<git_index, GitFree<&git_index_free>>;
using TreePtr = std::unique_ptr<git_tree, GitFree<&git_tree_free>>;
using TreeEntryPtr = std::unique_ptr<git_tree_entry, GitFree<&git_tree_entry_free>>;
using CommitPtr = std::unique_ptr<git_commit, GitFree<&git_commit_free>>;
using BlobPtr = std::unique_ptr<git_blob, GitFree<&git_blob_free>>;
using SignaturePtr = std::unique_ptr<git_signature, GitFree<&git_signature_free>>;
using OdbPtr = std::unique_ptr<git_odb, GitFree<&git_odb_free>>;
using PackPtr = std::unique_ptr<git_packbuilder, GitFree<&git_packbuilder_free>>;
using WalkPtr = std::unique_ptr<git_revwalk, GitFree<&git_revwalk_free>>;

constexpr const char* kAuthorName = "Marrow-KB";
constexpr const char* kAuthorEmail = "marrow-kb@localhost";
// How far back DeletedDocuments looks.
constexpr size_t kDeletedLookBack = 5000;
// Deeper than any library; a deeper tree is not walked.
constexpr int kMaxDepth = 256;
constexpr size_t kCommitIdDigits = 40;

// The last libgit2 error, with what was being done: "failed to commit the history: ...".
// keep_errno: the error of the system call that failed, if it was one, goes with it.
Error gitError(std::string_view doing, bool keep_errno = false) {
  const int sys_errno = errno;
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr) {
    return Error(fmt::format("failed to {}: {}", doing, e->message), nullptr,
                 keep_errno && e->klass == GIT_ERROR_OS ? sys_errno : 0);
  }
  // A failed system call libgit2 gave no words to (a write past a file size limit).
  return Error(fmt::format("failed to {}: {}", doing,
                           sys_errno != 0 ? serverkit::ErrnoText(sys_errno) : "unknown error"));
}

std::string hexOf(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

// libgit2 is set up once per process. Its objects are synced to disk before a commit
// is reported done, and no user or system git configuration changes what it writes.
// Every object a tree or commit of ours names was written by us just before, so the
// check that it exists (which reads the header of every entry of every tree written:
// some 150 loose objects for one saved document, most of a commit's cost) is left out.
Status initGit() {
  static const int rc = [] {
    int r = git_libgit2_init();
    if (r < 0) return r;
    r = git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
    if (r >= 0) r = git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
    for (const auto level :
         {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
      if (r >= 0) r = git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
    return r;
  }();
  if (rc < 0) return Fail(gitError("set up libgit2"));
  return {};
}

// A change that could not be recorded for a passing reason (a full disk, a file that
// could not be read), kept to go in before the next change.
struct Unrecorded {
  std::string action;
  std::vector<std::string> paths;
  std::string what;
};
// More than this many are one record of the whole library.
constexpr size_t kMaxUnrecorded = 64;

struct History {
  std::mutex mu;  // every operation holds it: the repository and the index are not shared
  std::string dir;
  RepoPtr repo;
  OdbPtr odb;
  // What the administrator sees of it (HistoryState): why it is not open, or why the
  // last record did not go in; where a damaged repository went, and why.
  std::string error;
  std::string set_aside;
  std::string set_aside_error;
  std::vector<Unrecorded> unrecorded;
  // The packs as last checked, to see before each record whether one changed; and as
  // they were when last read whole after a failure, which is not done again for the
  // same packs.
  std::vector<PackIdentity> packs;
  std::vector<PackIdentity> read_whole;
  // HEAD's tree, held in memory and changed path by path, so a commit of one file
  // writes only the trees on that file's path.
  IndexPtr index;
  bool index_stale = false;  // set when a failure left it out of line with head
  std::optional<git_oid> head;
  git_oid head_tree{};
  PackingPolicy policy;
  size_t since_pack = 0;       // commits made since the objects were last packed
  PackWriter* pack = nullptr;  // where new blobs go while a folder is recorded whole
  // Packs the loose objects beside the requests (packLooseAside). The last member, so
  // it is stopped and joined before the others go.
  std::atomic<bool> packing{false};
  std::jthread packer;
};

History& history() {
  static History h;
  return h;
}

Status requireOpen(const History& h) {
  if (h.repo) return {};
  if (h.error.empty()) return Fail("the history is not open");
  return Fail("the history is not open: " + h.error);
}

// What is kept: sources (any name that is neither hidden nor rendered HTML) and
// ordering files, in folders that are not hidden.
bool keptFileName(std::string_view name) {
  if (name == kOrderedFileName) return true;
  return !name.empty() && name.front() != '.' && !name.ends_with(".html");
}
bool keptDirName(std::string_view name) { return !name.empty() && name.front() != '.'; }

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string childPath(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (!p.empty()) p.push_back('/');
  p.append(name);
  return p;
}

std::string shownPath(std::string_view rel) {
  return rel.empty() ? std::string(kContentRoot) : childPath(kContentRoot, rel);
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
      return Fail(SystemError("open", shownPath(rel), errno));
    }
    dir = std::move(next);
  }
  const std::string name(parts.back());
  struct stat st {};
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (absentErrno(errno)) return OnDisk{};
    return Fail(SystemError("lstat", shownPath(rel), errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return OnDisk{};
  const bool is_dir = S_ISDIR(st.st_mode);
  // O_NONBLOCK: something swapped in for the file since the query (a pipe) does not
  // hold the open up; the type is checked again on the descriptor.
  UniqueFd fd(::openat(dir.Get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (is_dir ? O_DIRECTORY : O_NONBLOCK)));
  if (!fd) {
    if (absentErrno(errno)) return OnDisk{};
    return Fail(SystemError("open", shownPath(rel), errno));
  }
  if (::fstat(fd.Get(), &st) != 0) return Fail(SystemError("stat", shownPath(rel), errno));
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

// Removes the index's file entries at the folders on path's way, which a folder now
// stands in for on disk.
Status removeFileAncestors(History& h, std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder(path.substr(0, slash));
    if (git_index_remove_bypath(h.index.get(), folder.c_str()) < 0) {
      return Fail(gitError("remove " + folder + " from the history"));
    }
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

// Adds every kept file below the folder open as dir_fd (at rel) to the index and notes
// its path in seen. A file that cannot be read is logged and left as the index has it.
Status addFolder(History& h, int dir_fd, const std::string& rel, int depth,
                 std::unordered_set<std::string>& seen) {
  if (depth > kMaxDepth) return Fail(SystemError("open", shownPath(rel), ELOOP));
  auto names = serverkit::file::ListDir(dir_fd, shownPath(rel));
  if (!names) return Fail(std::move(names.error()));
  for (const std::string& name : *names) {
    if (!keptFileName(name) && !keptDirName(name)) continue;
    const std::string child = childPath(rel, name);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SystemError("lstat", shownPath(child), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (!keptDirName(name)) continue;
      const UniqueFd sub(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (absentErrno(errno)) continue;
        return Fail(SystemError("open", shownPath(child), errno));
      }
      if (git_index_remove_bypath(h.index.get(), child.c_str()) < 0) {
        return Fail(gitError("remove " + child + " from the history"));
      }
      if (auto st2 = addFolder(h, sub.Get(), child, depth + 1, seen); !st2) return st2;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !keptFileName(name)) continue;
    const UniqueFd file(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file && absentErrno(errno)) continue;  // gone, or a link put in its place
    if (file && ::fstat(file.Get(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    Result<std::string> data =
        file ? readAll(file.Get(), shownPath(child))
             : Result<std::string>(Fail(SystemError("open", shownPath(child), errno)));
    if (!data) {
      MKB_LOG_ERROR("history: {}; kept as last recorded", data.error().Text());
      seen.insert(child);
      continue;
    }
    if (auto added = addFile(h, child, *data); !added) return added;
    seen.insert(child);
  }
  return {};
}

// Brings the index in line with the folder rel on disk (open as dir_fd): what is there
// added, entries below it that are gone removed.
Status syncFolder(History& h, int dir_fd, const std::string& rel) {
  std::unordered_set<std::string> seen;
  // A folder recorded whole (an import, the first start) may bring thousands of new
  // objects: they go into packs of their own rather than a loose file each.
  PackWriter pack(h.odb.get());
  h.pack = &pack;
  Status added = addFolder(h, dir_fd, rel, 0, seen);
  h.pack = nullptr;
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
    if (git_index_remove_bypath(h.index.get(), path.c_str()) < 0) {
      return Fail(gitError("remove " + path + " from the history"));
    }
  }
  return {};
}

// Whether path could be kept at all: clean, relative, below no hidden folder.
bool keptPath(std::string_view path) {
  const std::vector<std::string_view> parts = splitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return false;
    if (i + 1 < parts.size() && !keptDirName(parts[i])) return false;
  }
  return true;
}

bool outsideLibrary(std::string_view requested) {
  const std::string path = serverkit::file::CleanPath(requested);
  return path == ".." || path.starts_with("../") || path.starts_with('/');
}

// Brings the index in line with the disk at path (relative to the content root).
Status applyPath(History& h, std::string_view requested) {
  std::string path = serverkit::file::CleanPath(requested);
  if (path == ".") path.clear();
  if (!keptPath(path)) {
    if (outsideLibrary(path)) {
      return Fail(fmt::format("history: path \"{}\" is outside the library", requested));
    }
    return {};  // below a hidden folder: never kept
  }
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  auto found = lookUp(path);
  if (!found) return Fail(std::move(found.error()));
  switch (found->kind) {
    case OnDisk::File: {
      if (!keptFileName(name)) return removePath(h, path);
      auto data = readAll(found->fd.Get(), shownPath(path));
      if (!data) return Fail(std::move(data.error()));
      if (git_index_remove_directory(h.index.get(), path.c_str(), 0) < 0) {
        return Fail(gitError("remove " + path + " from the history"));
      }
      if (auto st = removeFileAncestors(h, path); !st) return st;
      return addFile(h, path, *data);
    }
    case OnDisk::Dir:
      if (!path.empty()) {
        if (!keptDirName(name)) return removePath(h, path);
        if (git_index_remove_bypath(h.index.get(), path.c_str()) < 0) {
          return Fail(gitError("remove " + path + " from the history"));
        }
        if (auto st = removeFileAncestors(h, path); !st) return st;
      }
      return syncFolder(h, found->fd.Get(), path);
    case OnDisk::NoRoot:
      // A root gone (an operator pointing its link elsewhere) is no deletion of the
      // library; a new history starts empty.
      if (git_index_entrycount(h.index.get()) == 0) return {};
      return Fail(fmt::format("history: the content root {} is not there; {} not recorded",
                              kContentRoot, shownPath(path)));
    case OnDisk::Nothing:
      break;
  }
  return removePath(h, path);
}

// Reads HEAD (again) and puts its tree in the index; no head leaves the index empty.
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

bool isHexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The loose objects (one file each, objects/xx/<38 hex digits>), by id, with their
// files.
struct LooseObject {
  git_oid id;
  std::filesystem::path file;
};

std::vector<LooseObject> looseObjects(const std::string& dir) {
  std::vector<LooseObject> out;
  std::error_code ec;
  for (const auto& sub : std::filesystem::directory_iterator(dir + "/objects", ec)) {
    const std::string prefix = sub.path().filename().string();
    if (prefix.size() != 2 || !isHexDigits(prefix) || !sub.is_directory(ec)) continue;
    for (auto it = std::filesystem::directory_iterator(sub.path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string rest = it->path().filename().string();
      if (rest.size() != GIT_OID_HEXSZ - 2 || !isHexDigits(rest)) continue;  // a temporary
      LooseObject o{.id = {}, .file = it->path()};
      if (git_oid_fromstr(&o.id, (prefix + rest).c_str()) == 0) out.push_back(std::move(o));
    }
  }
  return out;
}

// The packs there are, by name ("pack-<id>"), each a .pack and an .idx (and perhaps
// more files of the same name).
std::vector<std::string> packNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/objects/pack", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("pack-") && name.ends_with(".pack")) {
      out.push_back(name.substr(0, name.size() - std::string_view(".pack").size()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<RepoPtr> openRepository(const std::string& dir);
void notePacks(History& h);

// libgit2 keeps the packs it has seen open; after some are removed, the repository is
// opened afresh, so that none is looked for again.
Status reopen(History& h) {
  h.odb.reset();
  h.repo.reset();
  auto repo = openRepository(h.dir);
  if (!repo) return Fail(std::move(repo.error()));
  h.repo = std::move(*repo);
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, h.repo.get()) < 0) {
    h.repo.reset();
    return Fail(gitError("open the history's objects at " + h.dir));
  }
  h.odb.reset(odb);
  return {};
}

// Writes the objects given to a new pack of repo; false when there was nothing to pack.
// threads: how many search for deltas, 0 for one per core.
Result<bool> writePack(git_repository* repo, unsigned threads,
                       const std::function<int(git_packbuilder*)>& insert) {
  git_packbuilder* pb = nullptr;
  if (git_packbuilder_new(&pb, repo) < 0) return Fail(gitError("start packing the history"));
  const PackPtr pack(pb);
  git_packbuilder_set_threads(pack.get(), threads);
  if (insert(pack.get()) < 0) return Fail(gitError("gather the history's objects"));
  if (git_packbuilder_object_count(pack.get()) == 0) return false;
  if (git_packbuilder_write(pack.get(), nullptr, 0, nullptr, nullptr) < 0) {
    return Fail(gitError("write the history's pack"));
  }
  return true;
}

// Removes the files of loose objects, and then their folders that are left empty.
void removeLoose(const std::vector<LooseObject>& loose) {
  std::error_code ec;
  std::vector<std::filesystem::path> folders;
  for (const LooseObject& o : loose) {
    std::filesystem::remove(o.file, ec);
    if (folders.empty() || folders.back() != o.file.parent_path()) {
      folders.push_back(o.file.parent_path());
    }
  }
  for (const auto& folder : folders) std::filesystem::remove(folder, ec);
}

// Puts the loose objects (what the commits since the last pack wrote, and anything a
// failed commit left) into a pack of their own, then removes their files. Each pack
// holds a few hundred commits' changes, delta-compressed against each other, so it
// costs those objects, not the library: some hundreds of milliseconds for 400 saves
// of a 20 KB document, which would be one save's wait. It is done on a thread of its
// own, with a repository of its own, reading files no commit changes: loose objects
// are written once and never again. Only the hand-over takes the history's lock, while
// the main repository is told of the pack; from then on it finds those objects there
// (libgit2 looks in packs first), and their loose files are removed after the lock is
// let go. Closing the history stops a packing under way.
void packLooseAside(const std::stop_token& stop, History& h, const std::string& dir,
                    std::chrono::seconds delay) {
  struct Done {
    History& h;
    ~Done() { h.packing = false; }
  } done{h};
  if (delay.count() > 0) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, delay, [] { return false; });
    if (stop.stop_requested()) return;
  }
  const std::vector<LooseObject> loose = looseObjects(dir);
  if (loose.empty()) return;
  git_repository* r = nullptr;
  if (git_repository_open_bare(&r, dir.c_str()) < 0) {
    MKB_LOG_ERROR("history: {}", gitError("open the history at " + dir).Text());
    return;
  }
  const RepoPtr repo(r);
  // One thread, so the requests keep a core.
  auto written = writePack(repo.get(), 1, [&loose](git_packbuilder* pb) {
    for (const LooseObject& o : loose) {
      if (int rc = git_packbuilder_insert(pb, &o.id, nullptr); rc < 0) return rc;
    }
    return 0;
  });
  if (!written) {
    MKB_LOG_ERROR("history: {}", written.error().Text());
    return;
  }
  std::unique_lock lock(h.mu, std::defer_lock);
  while (!lock.try_lock()) {
    if (stop.stop_requested()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (stop.stop_requested() || !h.odb || h.dir != dir) return;
  if (git_odb_refresh(h.odb.get()) < 0) {
    MKB_LOG_ERROR("history: {}", gitError("read the history's new pack").Text());
    return;
  }
  lock.unlock();
  removeLoose(loose);
}

// Stops a packing under way (its pack, when written, stays; its loose files too).
// With the history's lock held: the packer never waits for it while asked to stop.
void stopPacker(History& h) {
  if (!h.packer.joinable()) return;
  h.packer.request_stop();
  h.packer.join();
}

// Writes every object HEAD reaches into one pack, then removes every other pack and
// loose file: they hold nothing more but leftovers of failed commits. The deltas are
// made afresh over the whole history, which costs seconds for a large library, with
// the lock held, since no commit may name a leftover meanwhile: it is done only once
// the packs are many.
Status packAll(History& h) {
  if (!h.head) return {};
  stopPacker(h);
  const std::vector<std::string> before = packNames(h.dir);
  auto written = writePack(h.repo.get(), 0, [&h](git_packbuilder* pb) {
    git_revwalk* w = nullptr;
    if (int rc = git_revwalk_new(&w, h.repo.get()); rc < 0) return rc;
    const WalkPtr walk(w);
    if (int rc = git_revwalk_push(walk.get(), &*h.head); rc < 0) return rc;
    return git_packbuilder_insert_walk(pb, walk.get());
  });
  if (!written) return Fail(std::move(written.error()));
  const std::vector<std::string> after = packNames(h.dir);
  std::vector<std::string> made;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(made));
  if (made.empty()) return {};  // the same pack as one there is: it stays
  if (git_odb_refresh(h.odb.get()) < 0) return Fail(gitError("read the history's new pack"));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(h.dir + "/objects/pack", ec)) {
    const std::string name = e.path().filename().string();
    if (std::binary_search(before.begin(), before.end(), name.substr(0, name.find('.')))) {
      std::filesystem::remove(e.path(), ec);
    }
  }
  removeLoose(looseObjects(h.dir));
  Status reopened = reopen(h);
  notePacks(h);
  return reopened;
}

// delay: how long a packing of the loose objects waits before it starts.
void packNow(History& h, std::chrono::seconds delay = {}) {
  h.since_pack = 0;
  if (packNames(h.dir).size() >= h.policy.max_packs) {
    if (auto st = packAll(h); !st) MKB_LOG_ERROR("history: {}", st.error().Text());
    return;
  }
  if (h.packing) return;                     // the next time, then
  if (h.packer.joinable()) h.packer.join();  // done
  h.packing = true;
  h.packer = std::jthread(packLooseAside, std::ref(h), h.dir, delay);
}

// Commits the index, unless its tree is HEAD's already.
Status commitIndex(History& h, std::string_view summary) {
  git_oid tree_id;
  if (git_index_write_tree_to(&tree_id, h.index.get(), h.repo.get()) < 0) {
    return Fail(gitError("write the history's tree"));
  }
  if (h.head && git_oid_equal(&tree_id, &h.head_tree)) return {};
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, h.repo.get(), &tree_id) < 0) {
    return Fail(gitError("read the history's tree"));
  }
  const TreePtr tree(t);
  CommitPtr parent;
  if (h.head) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, h.repo.get(), &*h.head) < 0) {
      return Fail(gitError("read the history's last commit"));
    }
    parent.reset(c);
  }
  git_signature* s = nullptr;
  if (git_signature_now(&s, kAuthorName, kAuthorEmail) < 0) {
    return Fail(gitError("make the history's signature"));
  }
  const SignaturePtr sig(s);
  const std::string message = std::string(summary) + "\n";
  const git_commit* parents[] = {parent.get()};
  git_oid id;
  if (git_commit_create(&id, h.repo.get(), "HEAD", sig.get(), sig.get(), nullptr, message.c_str(),
                        tree.get(), parent ? 1 : 0, parents) < 0) {
    return Fail(gitError("commit the history"));
  }
  h.head = id;
  h.head_tree = tree_id;
  if (++h.since_pack >= h.policy.every_commits) packNow(h);
  return {};
}

// After a failure the index goes back to HEAD's tree, so the next commit holds only
// its own change.
void recover(History& h) {
  if (auto st = loadHead(h); !st) {
    h.index_stale = true;
    MKB_LOG_ERROR("history: {}", st.error().Text());
  }
}

Result<RepoPtr> openRepository(const std::string& dir) {
  git_repository* r = nullptr;
  struct stat st {};
  const bool there = ::lstat(dir.c_str(), &st) == 0;
  if (!there && errno != ENOENT) {
    return Fail(Wrap(SystemError("lstat", dir, errno), "failed to open the history"));
  }
  std::error_code ec;
  if (!there || (S_ISDIR(st.st_mode) && std::filesystem::is_empty(dir, ec) && !ec)) {
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags =
        GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
    if (git_repository_init_ext(&r, dir.c_str(), &opts) < 0) {
      return Fail(gitError("create the history at " + dir));
    }
    MKB_LOG_INFO("history: created {}", dir);
    return RepoPtr(r);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("failed to open the history: {} is not a directory", dir));
  }
  if (git_repository_open_bare(&r, dir.c_str()) < 0) {
    return Fail(gitError("open the history at " + dir));
  }
  return RepoPtr(r);
}

void close(History& h) {
  stopPacker(h);
  h.packs.clear();
  h.read_whole.clear();
  h.since_pack = 0;
  h.index.reset();
  h.odb.reset();
  h.repo.reset();
  h.head.reset();
  h.index_stale = false;
}

// The commit's action: its message's first word, before the colon.
std::string actionOf(const git_commit* c) {
  const char* m = git_commit_message(c);
  const std::string_view msg = m == nullptr ? "" : m;
  return std::string(msg.substr(0, msg.find_first_of(":\n ")));
}

Result<CommitPtr> lookUpCommit(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &id) < 0) return Fail(gitError("read commit " + hexOf(id)));
  return CommitPtr(c);
}

// The first parent, none for the first commit.
Result<CommitPtr> parentOf(const git_commit* c) {
  if (git_commit_parentcount(c) == 0) return CommitPtr();
  git_commit* p = nullptr;
  if (git_commit_parent(&p, c, 0) < 0) {
    return Fail(gitError("read the parent of commit " + hexOf(*git_commit_id(c))));
  }
  return CommitPtr(p);
}

Result<TreePtr> treeOf(const git_commit* c) {
  git_tree* t = nullptr;
  if (git_commit_tree(&t, c) < 0) {
    return Fail(gitError("read the tree of commit " + hexOf(*git_commit_id(c))));
  }
  return TreePtr(t);
}

// The ids of the entries along a path in one commit's tree, the file's last. A level
// whose id is that of the same level in `newer` (the same path in another commit) holds
// the same below it: the rest is copied without reading more trees.
struct PathIds {
  std::vector<git_oid> ids;  // as far as the path is there
  bool file = false;         // the whole path is there and ends in a file
};

Result<PathIds> pathIds(git_repository* repo, const git_commit* c,
                        const std::vector<std::string>& parts, const PathIds* newer) {
  PathIds out;
  auto root = treeOf(c);
  if (!root) return Fail(std::move(root.error()));
  TreePtr tree = std::move(*root);
  for (size_t i = 0; i < parts.size(); ++i) {
    const git_tree_entry* e = git_tree_entry_byname(tree.get(), parts[i].c_str());
    if (e == nullptr) return out;
    const git_oid* id = git_tree_entry_id(e);
    out.ids.push_back(*id);
    const bool last = i + 1 == parts.size();
    const git_object_t type = git_tree_entry_type(e);
    if (newer != nullptr && i < newer->ids.size() && git_oid_equal(id, &newer->ids[i])) {
      out.ids = newer->ids;
      out.file = newer->file;
      return out;
    }
    if (last) {
      out.file = type == GIT_OBJECT_BLOB;
      return out;
    }
    if (type != GIT_OBJECT_TREE) return out;
    git_tree* sub = nullptr;
    if (git_tree_lookup(&sub, repo, id) < 0) return Fail(gitError("read tree " + hexOf(*id)));
    tree.reset(sub);
  }
  return out;
}

bool sameFile(const PathIds& a, const PathIds& b) {
  if (a.file != b.file) return false;
  return !a.file || git_oid_equal(&a.ids.back(), &b.ids.back());
}

Result<uint64_t> blobSize(History& h, const git_oid& id) {
  size_t len = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&len, &type, h.odb.get(), &id) < 0) {
    return Fail(gitError("read object " + hexOf(id)));
  }
  return len;
}

// Calls removed(path, blob) for every file that older holds and newer (null: an empty
// tree) does not, below prefix. Subtrees with the same id on both sides are skipped
// unread, so a commit costs the trees on the paths it changed. (libgit2's tree diff
// reads both trees whole, which over thousands of commits of a large library is
// seconds.)
template <typename Removed>
Status removedFiles(git_repository* repo, const git_tree* older, const git_tree* newer,
                    const std::string& prefix, const Removed& removed) {
  for (size_t i = 0, n = git_tree_entrycount(older); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(older, i);
    const char* name = git_tree_entry_name(e);
    const git_tree_entry* now = newer == nullptr ? nullptr : git_tree_entry_byname(newer, name);
    if (now != nullptr && git_oid_equal(git_tree_entry_id(e), git_tree_entry_id(now))) continue;
    const std::string path = prefix + name;
    const git_object_t type = git_tree_entry_type(e);
    const bool now_same_type = now != nullptr && git_tree_entry_type(now) == type;
    if (type == GIT_OBJECT_BLOB) {
      if (!now_same_type) {
        if (auto st = removed(path, *git_tree_entry_id(e)); !st) return st;
      }
      continue;
    }
    if (type != GIT_OBJECT_TREE) continue;
    git_tree* sub = nullptr;
    if (git_tree_lookup(&sub, repo, git_tree_entry_id(e)) < 0) {
      return Fail(gitError("read tree " + hexOf(*git_tree_entry_id(e))));
    }
    const TreePtr older_sub(sub);
    TreePtr newer_sub;
    if (now_same_type) {
      if (git_tree_lookup(&sub, repo, git_tree_entry_id(now)) < 0) {
        return Fail(gitError("read tree " + hexOf(*git_tree_entry_id(now))));
      }
      newer_sub.reset(sub);
    }
    if (auto st = removedFiles(repo, older_sub.get(), newer_sub.get(), path + "/", removed); !st) {
      return st;
    }
  }
  return {};
}

bool isCommitId(std::string_view id) {
  if (id.size() != kCommitIdDigits) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The packs as they are now are those the next record compares with.
void notePacks(History& h) {
  auto packs = ListPacks(h.dir);
  h.packs = packs ? std::move(*packs) : std::vector<PackIdentity>();
}

constexpr std::string_view kCutShort =
    "a read of one of its packs ran past the pack's end: the pack was cut short";

// What can change under a running server without any call of a record failing, looked
// at before each: a pack cut short, written over or removed (a record writes new
// objects and reads few old ones), a fault on a pack's mapping. A pack that is new, or
// whose size or time changed, is checked against its index.
Status quickCheck(History& h) {
  if (TakeHistoryFault()) return Fail(std::string(kCutShort));
  auto packs = ListPacks(h.dir);
  if (!packs) return Fail(std::move(packs.error()));
  for (const PackIdentity& known : h.packs) {
    if (std::none_of(packs->begin(), packs->end(),
                     [&](const PackIdentity& p) { return p.name == known.name; })) {
      return Fail(fmt::format("{}/objects/pack/{}.pack is gone", h.dir, known.name));
    }
  }
  for (const PackIdentity& p : *packs) {
    const auto known = std::find_if(h.packs.begin(), h.packs.end(),
                                    [&](const PackIdentity& k) { return k.name == p.name; });
    if (known != h.packs.end() && *known == p) continue;
    if (auto st = CheckPack(h.dir, p.name, false); !st) return st;
  }
  h.packs = std::move(*packs);
  return {};
}

// Whether the repository at dir is whole, read through a handle of its own, so that
// nothing libgit2 keeps in memory counts: every pack against its index (whole: every
// byte of it), HEAD and its commit (want_head: there must be one), every tree that
// commit reaches, and every object those trees name, a loose one read up to its
// header. The objects of older commits are not read: that is the packs' checksums'
// part, and the reads' own.
Status checkRepository(const std::string& dir, bool whole, bool want_head,
                       std::vector<PackIdentity>* read_whole = nullptr) {
  auto packs = ListPacks(dir);
  if (!packs) return Fail(std::move(packs.error()));
  if (read_whole != nullptr && *read_whole == *packs) whole = false;
  for (const PackIdentity& p : *packs) {
    if (auto st = CheckPack(dir, p.name, whole); !st) return st;
  }
  if (whole && read_whole != nullptr) *read_whole = *packs;
  git_repository* r = nullptr;
  if (git_repository_open_bare(&r, dir.c_str()) < 0) return Fail(gitError("open " + dir, true));
  const RepoPtr repo(r);
  // Read when a commit updates HEAD (whether to keep a log of it).
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repo.get()) < 0) {
    return Fail(gitError("read the configuration", true));
  }
  git_config_free(config);
  const int unborn = git_repository_head_unborn(repo.get());
  if (unborn < 0) return Fail(gitError("read HEAD", true));
  if (unborn == 1) {
    if (want_head) return Fail("HEAD names no commit");
    return {};
  }
  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") < 0)
    return Fail(gitError("read HEAD", true));
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo.get(), &head) < 0) {
    return Fail(gitError("read commit " + hexOf(head), true));
  }
  const CommitPtr commit(c);
  git_tree* t = nullptr;
  if (git_commit_tree(&t, commit.get()) < 0) {
    return Fail(gitError("read the tree of commit " + hexOf(head), true));
  }
  const TreePtr tree(t);
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo.get()) < 0) return Fail(gitError("open the objects", true));
  const OdbPtr odb(o);
  std::unordered_set<std::string> loose;
  for (const LooseObject& l : looseObjects(dir)) {
    loose.emplace(reinterpret_cast<const char*>(l.id.id), GIT_OID_RAWSZ);
  }
  struct Walk {
    git_odb* odb;
    const std::unordered_set<std::string>* loose;
    std::optional<Error> failure;
  } walk{odb.get(), &loose, {}};
  // The walk reads every tree below; each file's object must be there.
  const int rc = git_tree_walk(
      tree.get(), GIT_TREEWALK_PRE,
      [](const char* root, const git_tree_entry* e, void* payload) {
        auto& w = *static_cast<Walk*>(payload);
        if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return 0;
        const git_oid* id = git_tree_entry_id(e);
        const std::string path = std::string(root) + git_tree_entry_name(e);
        if (w.loose->contains(std::string(reinterpret_cast<const char*>(id->id), GIT_OID_RAWSZ))) {
          size_t length = 0;
          git_object_t type = GIT_OBJECT_INVALID;
          if (git_odb_read_header(&length, &type, w.odb, id) < 0 || type != GIT_OBJECT_BLOB) {
            w.failure = gitError("read " + path + " (object " + hexOf(*id) + ")", true);
            return -1;
          }
        } else if (git_odb_exists_ext(w.odb, id, GIT_ODB_LOOKUP_NO_REFRESH) != 1) {
          w.failure = Error(fmt::format("the object of {} ({}) is missing", path, hexOf(*id)));
          return -1;
        }
        return 0;
      },
      &walk);
  if (walk.failure) return Fail(std::move(*walk.failure));
  if (rc < 0) return Fail(gitError("read the trees of commit " + hexOf(head), true));
  if (TakeHistoryFault()) return Fail(std::string(kCutShort));
  return {};
}

// Why a failed record or read says the repository is damaged; empty when the failure
// had a passing reason: a file of the library that could not be read (the error of a
// system call there), or one of the repository's (the disk full) where everything the
// history stands on reads whole.
std::string damageAfter(History& h, const Error& err) {
  if (TakeHistoryFault()) return std::string(kCutShort);
  if (err.Errno() != 0 || !h.repo) return {};
  auto checked = checkRepository(h.dir, true, h.head.has_value(), &h.read_whole);
  if (checked) return {};
  // Descriptors or memory running out say nothing of the repository.
  const int sys_errno = checked.error().Errno();
  if (sys_errno == EMFILE || sys_errno == ENFILE || sys_errno == ENOMEM) return {};
  return checked.error().Text();
}

// Opens (or creates, where nothing is) the repository at h.dir and reads HEAD into the
// index. One that was there is checked (its packs only against their indexes: a read
// of every pack whole would cost a large history seconds at every start).
Status openAt(History& h) {
  struct stat st {};
  const bool there = ::lstat(h.dir.c_str(), &st) == 0;
  std::error_code ec;
  const bool made = !there || (S_ISDIR(st.st_mode) && std::filesystem::is_empty(h.dir, ec));
  auto repo = openRepository(h.dir);
  if (!repo) return Fail(std::move(repo.error()));
  h.repo = std::move(*repo);
  git_odb* odb = nullptr;
  git_index* index = nullptr;
  if (git_repository_odb(&odb, h.repo.get()) < 0) {
    return Fail(gitError("open the history's objects at " + h.dir));
  }
  h.odb.reset(odb);
  if (git_index_new(&index) < 0) return Fail(gitError("make the history's index"));
  h.index.reset(index);
  if (auto loaded = loadHead(h); !loaded) return loaded;
  if (!made) {
    if (auto checked = checkRepository(h.dir, false, h.head.has_value()); !checked) {
      return checked;
    }
  }
  notePacks(h);
  return {};
}

// A new history starts from the library as it is.
Status importLibrary(History& h) {
  Status imported = applyPath(h, "");
  if (imported) {
    imported = commitIndex(h, fmt::format("import: {} files", git_index_entrycount(h.index.get())));
  }
  if (!imported) return imported;
  MKB_LOG_INFO("history: imported {} files into {}", git_index_entrycount(h.index.get()), h.dir);
  notePacks(h);
  return {};
}

void noteSetAside(History& h, const std::string& to, const std::string& damage) {
  h.set_aside = to;
  h.set_aside_error = damage;
  MKB_LOG_ERROR("history {} is damaged ({}); set aside as {}, a new one starts from the library",
                h.dir, damage, to);
}

// Sets the damaged repository aside and starts a new one from the library; the value
// says so, for whoever is told.
Result<std::string> startAfresh(History& h, const std::string& damage) {
  close(h);
  h.unrecorded.clear();
  auto moved = SetAsideHistory(h.dir);
  if (!moved) {
    h.error = fmt::format("{} is damaged ({}) and could not be set aside: {}", h.dir, damage,
                          moved.error().Text());
    MKB_LOG_ERROR("history: {}", h.error);
    return Fail(h.error);
  }
  noteSetAside(h, *moved, damage);
  Status opened = openAt(h);
  if (opened) opened = importLibrary(h);
  if (!opened) {
    close(h);
    h.error = Wrap(std::move(opened.error()), "failed to start a new history").Text();
    MKB_LOG_ERROR("history: {}", h.error);
    return Fail(fmt::format("the history was damaged ({}) and is set aside as {}; {}", damage,
                            *moved, h.error));
  }
  h.error.clear();
  return fmt::format(
      "the history was damaged ({}): it is set aside as {} and a new one started from the "
      "library",
      damage, *moved);
}

// The commit message of a change: its action, then what it was ("save: Attacks/x.md").
// A change of several paths without words of its own names the first and, below, all.
std::string summaryOf(const Unrecorded& c) {
  std::string summary(c.action);
  if (!c.what.empty()) return summary.append(": ").append(c.what);
  if (c.paths.empty()) return summary;
  summary.append(": ").append(c.paths.front().empty() ? "whole library" : c.paths.front());
  if (c.paths.size() > 1 && c.action == "recovered") {
    summary.append(fmt::format(" and {} more\n", c.paths.size() - 1));
    for (const std::string& p : c.paths) summary.append("\n").append(p);
  }
  return summary;
}

Status applyAndCommit(History& h, const Unrecorded& c) {
  if (h.index_stale) {
    if (auto st = loadHead(h); !st) return st;
  }
  for (const std::string& path : c.paths) {
    if (auto st = applyPath(h, path); !st) return st;
  }
  return commitIndex(h, summaryOf(c));
}

// Records a change. One that fails on a damaged repository starts a new history (and
// says so); one that fails for a passing reason is kept for the next record.
Result<std::string> record(History& h, Unrecorded change) {
  Status done = applyAndCommit(h, change);
  if (done) return std::string();
  const std::string damage = damageAfter(h, done.error());
  if (!damage.empty()) return startAfresh(h, damage);
  recover(h);
  h.error = done.error().Text();
  if (h.unrecorded.size() + 1 >= kMaxUnrecorded) {
    h.unrecorded = {Unrecorded{.action = "outside", .paths = {""}, .what = "whole library"}};
  } else {
    h.unrecorded.push_back(std::move(change));
  }
  MKB_LOG_ERROR("history: {}; kept, to go in with the next change recorded", h.error);
  return Fail(Error(h.error + " (kept: it goes in with the next change recorded)", nullptr,
                    done.error().Errno()));
}

// Changes kept by failed records go in first, each as its own commit, in order; the
// first that fails again stays, with those after it. A note when the history had to
// start afresh (which holds them all).
Result<std::string> recordKept(History& h) {
  while (!h.unrecorded.empty()) {
    Status done = applyAndCommit(h, h.unrecorded.front());
    if (!done) {
      const std::string damage = damageAfter(h, done.error());
      if (!damage.empty()) return startAfresh(h, damage);
      recover(h);
      h.error = done.error().Text();
      return std::string();
    }
    h.unrecorded.erase(h.unrecorded.begin());
  }
  return std::string();
}

// After a read failed: a repository found damaged is set aside, and the error says so.
Error afterReadFailure(History& h, Error err) {
  if (err.Code() != nullptr || !h.repo) return err;
  const std::string damage = damageAfter(h, err);
  if (damage.empty()) return err;
  auto note = startAfresh(h, damage);
  return Error(fmt::format("{}; {}", err.Text(), note ? *note : note.error().Text()));
}

}  // namespace

Status OpenHistory(std::string_view dir, const std::vector<std::string>& recovered) {
  if (auto st = initGit(); !st) return st;
  History& h = history();
  const std::lock_guard lock(h.mu);
  close(h);
  h.dir = std::string(dir);
  h.error.clear();
  h.set_aside.clear();
  h.set_aside_error.clear();
  h.unrecorded.clear();
  struct stat st {};
  const bool there = ::lstat(h.dir.c_str(), &st) == 0;
  if (there && S_ISDIR(st.st_mode)) {
    // No other process writes it, and this one has not started to.
    const HistoryLeftovers left = SweepHistoryLeftovers(h.dir);
    if (!left.locks.empty() || left.temporaries > 0) {
      std::string locks;
      for (const std::string& l : left.locks) locks.append(locks.empty() ? "" : ", ").append(l);
      MKB_LOG_INFO(
          "history: removed {} stale lock files{}{}{} and {} temporary files ({} bytes) left "
          "by an interrupted write",
          left.locks.size(), locks.empty() ? "" : " (", locks, locks.empty() ? "" : ")",
          left.temporaries, left.bytes);
    }
  }
  Status opened = openAt(h);
  if (!opened && there) {
    close(h);
    auto moved = SetAsideHistory(h.dir);
    if (!moved) {
      h.error = fmt::format("{}; {}", opened.error().Text(), moved.error().Text());
      return Fail(Wrap(Error(h.error), "history " + h.dir));
    }
    noteSetAside(h, *moved, opened.error().Text());
    opened = openAt(h);
  }
  const bool fresh = opened && !h.head;
  if (fresh) opened = importLibrary(h);
  if (!opened) {
    close(h);
    h.error = opened.error().Text();
    return Fail(Wrap(std::move(opened.error()), "history " + h.dir));
  }
  if (auto guarded = GuardHistoryMappings(h.dir); !guarded) {
    MKB_LOG_ERROR("history: a pack cut short while the server runs would end it: {}",
                  guarded.error().Text());
  }
  if (!fresh) {
    // What changed since the last commit: the changes the start-up finished or undid,
    // then everything else (a change on disk before its commit, an edit made outside).
    // Failures are kept for the next record, or start a new history, as for any record.
    if (!recovered.empty()) {
      (void)record(h, Unrecorded{.action = "recovered", .paths = recovered, .what = {}});
    }
    if (h.repo) {
      (void)record(h, Unrecorded{.action = "outside", .paths = {""}, .what = "found at start"});
    }
  }
  if (!h.repo) return Fail(Error("history " + h.dir + ": " + h.error));
  // Not while the server starts and its first requests come in.
  if (looseObjects(h.dir).size() > h.policy.loose_at_open) packNow(h, h.policy.after_open);
  return {};
}

Result<std::string> RecordChange(std::string_view action, const std::vector<std::string>& paths,
                                 std::string_view what) {
  History& h = history();
  const std::lock_guard lock(h.mu);
  if (auto st = requireOpen(h); !st) return Fail(std::move(st.error()));
  // A path outside the library is the caller's mistake, never kept for later.
  for (const std::string& path : paths) {
    if (outsideLibrary(path)) {
      return Fail(fmt::format("history: path \"{}\" is outside the library", path));
    }
  }
  // A new history, started from the library as it is, holds this change too.
  const auto afresh = [](Result<std::string> note) -> Result<std::string> {
    if (note && !note->empty()) note->append(", with this change");
    return note;
  };
  if (auto st = quickCheck(h); !st) return afresh(startAfresh(h, st.error().Text()));
  auto kept = recordKept(h);
  if (!kept || !kept->empty()) return afresh(std::move(kept));
  auto done = record(
      h, Unrecorded{.action = std::string(action), .paths = paths, .what = std::string(what)});
  if (done && h.unrecorded.empty()) h.error.clear();
  return afresh(std::move(done));
}

HistoryState GetHistoryState() {
  History& h = history();
  const std::lock_guard lock(h.mu);
  HistoryState state{.open = h.repo != nullptr,
                     .error = {},
                     .set_aside = h.set_aside,
                     .set_aside_error = h.set_aside_error};
  if (!h.repo) {
    state.error = h.error.empty() ? "the history is not open" : h.error;
  } else if (!h.unrecorded.empty()) {
    state.error = fmt::format("{} changes wait to be recorded: {}", h.unrecorded.size(), h.error);
  }
  return state;
}

namespace {

Result<std::vector<DocumentVersion>> documentVersions(History& h, std::string_view full_path,
                                                      std::string_view file_name, size_t limit) {
  if (auto st = requireOpen(h); !st) return Fail(std::move(st.error()));
  std::vector<DocumentVersion> versions;
  if (!h.head || limit == 0) return versions;
  const std::string path = serverkit::file::JoinPath({full_path, file_name});
  std::vector<std::string> parts;
  for (const std::string_view p : splitPath(path)) parts.emplace_back(p);
  auto newer = lookUpCommit(h.repo.get(), *h.head);
  if (!newer) return Fail(std::move(newer.error()));
  auto newer_ids = pathIds(h.repo.get(), newer->get(), parts, nullptr);
  if (!newer_ids) return Fail(std::move(newer_ids.error()));
  // A version is a commit whose file differs from its parent's; newer is compared with
  // the commit before it, the first commit with nothing.
  auto emit = [&](const git_commit* c, const PathIds& ids) -> Status {
    DocumentVersion v{.id = hexOf(*git_commit_id(c)),
                      .time = static_cast<int64_t>(git_commit_time(c)),
                      .action = actionOf(c),
                      .size = 0,
                      .deleted = !ids.file};
    if (ids.file) {
      auto size = blobSize(h, ids.ids.back());
      if (!size) return Fail(std::move(size.error()));
      v.size = *size;
    }
    versions.push_back(std::move(v));
    return {};
  };
  while (versions.size() < limit) {
    auto older = parentOf(newer->get());
    if (!older) return Fail(std::move(older.error()));
    if (!*older) {
      if (newer_ids->file) {
        if (auto st = emit(newer->get(), *newer_ids); !st) return Fail(std::move(st.error()));
      }
      break;
    }
    auto older_ids = pathIds(h.repo.get(), older->get(), parts, &*newer_ids);
    if (!older_ids) return Fail(std::move(older_ids.error()));
    if (!sameFile(*newer_ids, *older_ids)) {
      if (auto st = emit(newer->get(), *newer_ids); !st) return Fail(std::move(st.error()));
    }
    newer = std::move(older);
    newer_ids = std::move(older_ids);
  }
  return versions;
}

Result<std::string> documentAt(History& h, std::string_view id, std::string_view full_path,
                               std::string_view file_name) {
  if (auto st = requireOpen(h); !st) return Fail(std::move(st.error()));
  git_oid oid;
  if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0) {
    return Fail(gitError("read history id " + std::string(id)));
  }
  git_commit* c = nullptr;
  if (const int rc = git_commit_lookup(&c, h.repo.get(), &oid); rc < 0) {
    if (rc == GIT_ENOTFOUND) {
      return Fail(fmt::format("the history has no commit {}", id), &model::base::UnknownError);
    }
    return Fail(gitError("read commit " + std::string(id)));
  }
  const CommitPtr commit(c);
  auto tree = treeOf(commit.get());
  if (!tree) return Fail(std::move(tree.error()));
  const std::string path = serverkit::file::JoinPath({full_path, file_name});
  git_tree_entry* e = nullptr;
  const int rc = git_tree_entry_bypath(&e, tree->get(), path.c_str());
  const TreeEntryPtr entry(e);
  if (rc == GIT_ENOTFOUND || (rc == 0 && git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB)) {
    return Fail(fmt::format("commit {} of the history has no document {}", id, path),
                &model::base::UnknownError);
  }
  if (rc < 0) return Fail(gitError("find " + path + " in commit " + std::string(id)));
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, h.repo.get(), git_tree_entry_id(entry.get())) < 0) {
    return Fail(gitError("read " + path + " in commit " + std::string(id)));
  }
  const BlobPtr blob(b);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<size_t>(git_blob_rawsize(blob.get())));
}

Result<std::vector<DeletedDocument>> deletedDocuments(History& h, size_t limit) {
  if (auto st = requireOpen(h); !st) return Fail(std::move(st.error()));
  std::vector<DeletedDocument> out;
  if (!h.head || limit == 0) return out;
  // What HEAD holds is the index, when it is in line.
  if (h.index_stale) {
    if (auto st = loadHead(h); !st) return Fail(std::move(st.error()));
  }
  std::unordered_set<std::string> seen;
  auto commit = lookUpCommit(h.repo.get(), *h.head);
  if (!commit) return Fail(std::move(commit.error()));
  for (size_t n = 0; n < kDeletedLookBack && out.size() < limit; ++n) {
    auto parent = parentOf(commit->get());
    if (!parent) return Fail(std::move(parent.error()));
    if (!*parent) break;
    auto tree = treeOf(commit->get());
    if (!tree) return Fail(std::move(tree.error()));
    auto parent_tree = treeOf(parent->get());
    if (!parent_tree) return Fail(std::move(parent_tree.error()));
    Status compared = removedFiles(
        h.repo.get(), parent_tree->get(), tree->get(), "",
        [&](const std::string& path, const git_oid& blob) -> Status {
          const size_t slash = path.rfind('/');
          const std::string_view name = slash == std::string::npos
                                            ? std::string_view(path)
                                            : std::string_view(path).substr(slash + 1);
          if (out.size() >= limit || name == kOrderedFileName || !seen.insert(path).second) {
            return {};
          }
          if (git_index_get_bypath(h.index.get(), path.c_str(), 0) != nullptr) return {};
          auto size = blobSize(h, blob);
          if (!size) return Fail(std::move(size.error()));
          out.push_back(DeletedDocument{
              .full_path = slash == std::string::npos ? std::string() : path.substr(0, slash),
              .file_name = std::string(name),
              .id = hexOf(*git_commit_id(parent->get())),
              .time = static_cast<int64_t>(git_commit_time(commit->get())),
              .size = *size});
          return {};
        });
    if (!compared) return Fail(std::move(compared.error()));
    commit = std::move(parent);
  }
  return out;
}

// A read that fails on a damaged repository sets it aside (afterReadFailure).
template <typename T>
Result<T> checkedRead(History& h, Result<T> got) {
  if (!got) return Fail(afterReadFailure(h, std::move(got.error())));
  return got;
}

}  // namespace

Result<std::vector<DocumentVersion>> DocumentVersions(std::string_view full_path,
                                                      std::string_view file_name, size_t limit) {
  History& h = history();
  const std::lock_guard lock(h.mu);
  return checkedRead(h, documentVersions(h, full_path, file_name, limit));
}

Result<std::string> DocumentAt(std::string_view id, std::string_view full_path,
                               std::string_view file_name) {
  if (!isCommitId(id)) {
    return Fail(fmt::format("history id \"{}\" is not a commit id", id),
                &model::base::BindDataFailed);
  }
  History& h = history();
  const std::lock_guard lock(h.mu);
  return checkedRead(h, documentAt(h, id, full_path, file_name));
}

Result<std::vector<DeletedDocument>> DeletedDocuments(size_t limit) {
  History& h = history();
  const std::lock_guard lock(h.mu);
  return checkedRead(h, deletedDocuments(h, limit));
}

void SetPackingPolicy(const PackingPolicy& policy) {
  History& h = history();
  const std::lock_guard lock(h.mu);
  h.policy = policy;
}

bool WaitForPacking(std::chrono::milliseconds limit) {
  const History& h = history();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (h.packing) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace marrow::service
