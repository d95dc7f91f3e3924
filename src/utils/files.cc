#include "utils/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "serverkit/file/file.h"

namespace marrow::utils {

namespace {

using serverkit::Error;
using serverkit::Fail;
using serverkit::Status;
using serverkit::SystemError;

using serverkit::Result;
using serverkit::file::UniqueFd;

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", name, errno));
    }
    if (n == 0) return Fail(Error("write " + name + ": short write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32)};
  return fmt::format("{:016x}", rng());
}

}  // namespace

namespace {

Result<std::string> readAll(int raw_fd, const std::string& filename) {
  UniqueFd fd(raw_fd);
  std::string out;
  // Taken at its size at once: grown by doubling, a large file's text would hold up to
  // twice its size while the caller uses it (a document through its conversion).
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", filename, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixDigits = 16;

// Writes data to name in the directory dir_fd (which the staged write takes) into a
// locked temporary file, not yet synced. shown is the path errors name.
Result<StagedWrite> stageAt(UniqueFd dir, const std::string& name, const std::string& shown,
                            std::string_view data, mode_t mode) {
  const int dir_fd = dir.Get();
  // rename gives the target the temporary file's mode, so an existing file's mode is
  // carried over by hand.
  struct stat st {};
  const bool keep_mode =
      ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);

  // A leading "." keeps a leftover from a crash out of directory listings that skip
  // hidden names. O_EXCL makes the name ours; a clash just draws another one. The lock
  // marks the write as in progress for a sweep of leftovers; should a sweep have taken
  // the file in the instant before the lock, its link count says so and we start over.
  int raw_fd = -1;
  std::string temp_name;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_name = "." + name + std::string(kTempMarker) + randomSuffix();
    raw_fd = ::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    struct stat locked {};
    if (::flock(raw_fd, LOCK_EX) == 0 && ::fstat(raw_fd, &locked) == 0 && locked.st_nlink > 0) {
      break;
    }
    ::close(raw_fd);
    raw_fd = -1;
    errno = EEXIST;
  }
  if (raw_fd < 0) return Fail(SystemError("open", shown, errno));
  StagedWrite staged(std::move(dir), UniqueFd(raw_fd), std::move(temp_name), name, shown);

  if (keep_mode && ::fchmod(raw_fd, st.st_mode & 07777) != 0) {
    return Fail(SystemError("chmod", shown, errno));
  }
  if (Status written = writeAll(raw_fd, data, shown); !written)
    return Fail(std::move(written.error()));
  return staged;
}

// Writes data to name in the directory dir through a locked temporary file, synced,
// and renames it into place; then syncs the directory.
Status writeAtomicAt(UniqueFd dir, const std::string& name, const std::string& shown,
                     std::string_view data, mode_t mode) {
  auto staged = stageAt(std::move(dir), name, shown, data, mode);
  if (!staged) return Fail(std::move(staged.error()));
  if (Status synced = staged->Sync(); !synced) return synced;
  if (Status renamed = staged->Commit(); !renamed) return renamed;
  // Makes the rename itself durable. The new content is already in place for every
  // reader, so a failure here is not reported.
  (void)staged->SyncDirectory();
  return {};
}

}  // namespace

serverkit::Result<std::string> ReadFile(const std::string& filename) {
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", filename, errno));
  return readAll(fd, filename);
}

serverkit::Result<std::string> ReadFile(const serverkit::file::Tree& tree,
                                        const std::string& filename) {
  auto fd = tree.Open(filename, O_RDONLY);
  if (!fd) return Fail(std::move(fd.error()));
  return readAll(fd->Release(), filename);
}

Status WriteFile(const std::string& filename, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return Fail(SystemError("open", filename, errno));
  Status written = writeAll(fd.Get(), data, filename);
  const int close_err = fd.Close();
  if (!written) return written;
  if (close_err != 0) return Fail(SystemError("close", filename, close_err));
  return {};
}

Status WriteFileAtomic(const std::string& filename, std::string_view data, mode_t mode) {
  const size_t slash = filename.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : filename.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.Get() < 0) return Fail(SystemError("open", filename, errno));
  return writeAtomicAt(std::move(dir_fd), base, filename, data, mode);
}

Status WriteFileAtomic(const serverkit::file::Tree& tree, const std::string& filename,
                       std::string_view data, mode_t mode) {
  auto parent = tree.OpenParent(filename);
  if (!parent) return Fail(std::move(parent.error()));
  return writeAtomicAt(std::move(parent->dir), parent->name, filename, data, mode);
}

Status SyncDirectory(const serverkit::file::Tree& tree, const std::string& dir) {
  auto fd = tree.Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(std::move(fd.error()));
  if (::fsync(fd->Get()) != 0) return Fail(SystemError("sync", dir, errno));
  return {};
}

Result<StagedWrite> StageFileAtomic(const serverkit::file::Tree& tree, const std::string& filename,
                                    std::string_view data, mode_t mode) {
  auto parent = tree.OpenParent(filename);
  if (!parent) return Fail(std::move(parent.error()));
  return stageAt(std::move(parent->dir), parent->name, filename, data, mode);
}

StagedWrite::StagedWrite(UniqueFd dir, UniqueFd file, std::string temp_name, std::string name,
                         std::string shown)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      temp_name_(std::move(temp_name)),
      name_(std::move(name)),
      shown_(std::move(shown)) {}

StagedWrite::~StagedWrite() {
  if (file_) ::unlinkat(dir_.Get(), temp_name_.c_str(), 0);
}

Status StagedWrite::Sync() const {
  if (::fsync(file_.Get()) != 0) return Fail(SystemError("sync", shown_, errno));
  return {};
}

Status StagedWrite::SyncFileSystem() const {
  if (::syncfs(dir_.Get()) != 0) return Fail(SystemError("sync", shown_, errno));
  return {};
}

Status StagedWrite::Commit() {
  if (::renameat(dir_.Get(), temp_name_.c_str(), dir_.Get(), name_.c_str()) != 0) {
    return Fail(SystemError("rename", shown_, errno));
  }
  // The close drops the lock; the data was synced, so it cannot lose any of it.
  (void)file_.Close();
  return {};
}

Status StagedWrite::SyncDirectory() const {
  if (::fsync(dir_.Get()) != 0) return Fail(SystemError("sync", shown_, errno));
  return {};
}

bool IsTempFileName(std::string_view name) {
  constexpr size_t kSuffix = kTempMarker.size() + kTempSuffixDigits;
  if (name.size() <= 1 + kSuffix || name[0] != '.') return false;
  if (name.substr(name.size() - kSuffix, kTempMarker.size()) != kTempMarker) return false;
  const std::string_view digits = name.substr(name.size() - kTempSuffixDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Deeper than any library; what lies below is not visited.
constexpr int kMaxSweepDepth = 64;

// Removes the leftover name in dir_fd unless a write still holds it.
void removeLeftover(int dir_fd, const char* name, TempFileSweep& sweep) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;  // a write in progress
  // The name must still be this file: it may have been renamed into place since.
  struct stat now {};
  if (::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev) {
    return;
  }
  if (::unlinkat(dir_fd, name, 0) != 0) return;
  ++sweep.files;
  sweep.bytes += static_cast<uint64_t>(st.st_size);
}

Status sweepDir(int dir_fd, const std::string& shown, int depth, TempFileSweep& sweep) {
  auto names = serverkit::file::ListDir(dir_fd, shown);
  if (!names) return Fail(std::move(names.error()));
  for (const std::string& name : *names) {
    if (IsTempFileName(name)) {
      removeLeftover(dir_fd, name.c_str(), sweep);
      continue;
    }
    if (depth >= kMaxSweepDepth) continue;
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;  // not a directory, or a link: nothing of ours below it
    std::string sub_shown = shown;
    sub_shown.append("/").append(name);
    if (Status st = sweepDir(sub.Get(), sub_shown, depth + 1, sweep); !st) return st;
  }
  return {};
}

}  // namespace

serverkit::Result<TempFileSweep> RemoveTempFiles(const serverkit::file::Tree& tree) {
  TempFileSweep sweep;
  auto root = tree.Open(tree.Root(), O_RDONLY | O_DIRECTORY);
  if (!root) {
    if (root.error().Errno() == ENOENT) return sweep;
    return Fail(std::move(root.error()));
  }
  if (Status st = sweepDir(root->Get(), tree.Root(), 0, sweep); !st)
    return Fail(std::move(st.error()));
  return sweep;
}

}  // namespace marrow::utils
