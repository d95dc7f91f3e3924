#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "serverkit/error/error.h"
#include "serverkit/file/tree.h"

namespace marrow::utils {

// The whole content of filename. Errors name the step and the file
// ("open static/Attacks/.ordered: no such file or directory").
[[nodiscard]] serverkit::Result<std::string> ReadFile(const std::string& filename);
// The same for a file of tree, which the path cannot leave (see serverkit::file::Tree).
[[nodiscard]] serverkit::Result<std::string> ReadFile(const serverkit::file::Tree& tree,
                                                      const std::string& filename);

// Opens filename write-only, creating it with mode (before the file-creation mask) or
// truncating it, writes all of data and closes it. The error names the step and the
// file ("open static/.pv: permission denied"); a write error wins over a close error.
[[nodiscard]] serverkit::Status WriteFile(const std::string& filename, std::string_view data,
                                          mode_t mode);

// Replaces filename with data so that readers, and the disk after a crash, see either
// the old content or the new, never a mix: the data goes to a temporary file in the
// same directory, is synced, and is renamed over filename; the directory is then
// synced, best effort. A new file gets mode (before the file-creation mask); an
// existing regular file keeps its mode. The temporary file is removed on every
// failure. Errors name the step and filename, not the temporary file. A symbolic link
// at filename is replaced, not written through.
//
// The temporary file is named ".<name>.tmp-<16 hex digits>" and held under an
// exclusive flock(2) from its creation until the rename, so RemoveTempFiles can tell a
// leftover of an interrupted write from a write in progress, in any process.
[[nodiscard]] serverkit::Status WriteFileAtomic(const std::string& filename, std::string_view data,
                                                mode_t mode);
// The same for a file of tree, whose directory is resolved below the tree's root.
[[nodiscard]] serverkit::Status WriteFileAtomic(const serverkit::file::Tree& tree,
                                                const std::string& filename, std::string_view data,
                                                mode_t mode);

// Syncs the directory dir of tree, so the renames and removals made in it last.
[[nodiscard]] serverkit::Status SyncDirectory(const serverkit::file::Tree& tree,
                                              const std::string& dir);

// An atomic write in two steps, for many files made durable together: the data goes
// to a locked temporary file as WriteFileAtomic writes it, but unsynced; the caller
// syncs it (Sync, or SyncFileSystem once for all the writes staged on that file
// system), then renames it into place (Commit) and syncs the directory
// (SyncDirectory). Until the commit, the file keeps its old content; a staged write
// dropped uncommitted removes its temporary file.
class StagedWrite {
 public:
  StagedWrite(serverkit::file::UniqueFd dir, serverkit::file::UniqueFd file, std::string temp_name,
              std::string name, std::string shown);
  ~StagedWrite();
  StagedWrite(StagedWrite&&) noexcept = default;
  StagedWrite& operator=(StagedWrite&&) = delete;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;

  [[nodiscard]] serverkit::Status Sync() const;
  // syncfs(2): every file written to the file system that holds this one; also after
  // the commit.
  [[nodiscard]] serverkit::Status SyncFileSystem() const;
  [[nodiscard]] serverkit::Status Commit();
  [[nodiscard]] serverkit::Status SyncDirectory() const;
  int DirectoryFd() const { return dir_.Get(); }
  // The temporary file's name in its directory, for a note of the change that may
  // have to finish the write after a crash.
  const std::string& TempName() const { return temp_name_; }

 private:
  serverkit::file::UniqueFd dir_;
  serverkit::file::UniqueFd file_;  // open (and locked) until the commit
  std::string temp_name_;
  std::string name_;
  std::string shown_;
};
[[nodiscard]] serverkit::Result<StagedWrite> StageFileAtomic(const serverkit::file::Tree& tree,
                                                             const std::string& filename,
                                                             std::string_view data, mode_t mode);

// Whether name is that of an atomic write's temporary file.
bool IsTempFileName(std::string_view name);

// Removes below tree's root (links are not followed) every temporary file that an
// interrupted atomic write left, and only those: a file whose write is still going on,
// in this process or another, is left alone. Gives how many went and their size.
struct TempFileSweep {
  size_t files = 0;
  uint64_t bytes = 0;
};
[[nodiscard]] serverkit::Result<TempFileSweep> RemoveTempFiles(const serverkit::file::Tree& tree);

// An entry's status-change and modification times, whole seconds since the epoch.
inline std::pair<int64_t, int64_t> FileTime(const struct stat& info) {
  return {static_cast<int64_t>(info.st_ctim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_sec)};
}

}  // namespace marrow::utils
