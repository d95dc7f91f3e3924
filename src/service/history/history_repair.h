#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serverkit/error/error.h"

// What the history needs to mend or judge its repository from outside libgit2: the
// leftovers of a process killed in the middle of a write, the packs' own checks, and
// the setting aside of a repository found damaged. Everything here reads files with
// plain system calls, never through a mapping.
namespace marrow::service {

// What SweepHistoryLeftovers removed.
struct HistoryLeftovers {
  std::vector<std::string> locks;  // relative to the repository: "refs/heads/master.lock"
  size_t temporaries = 0;          // objects and packs being written
  uint64_t bytes = 0;              // of the temporaries
};

// Removes, below the repository dir, the lock files libgit2 leaves behind when its
// process dies while it holds them (HEAD.lock, config.lock, packed-refs.lock,
// refs/**.lock, an index or an index of a pack being written), and the temporary files
// of objects and packs it was writing. Only while no process writes the repository: at
// its opening, on the primary.
HistoryLeftovers SweepHistoryLeftovers(const std::string& dir);

// A file as it lies on disk, to tell when it changes; size -1 when it is not there.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A pack and its index.
struct PackIdentity {
  std::string name;  // "pack-<id>", without its extension
  FileIdentity pack;
  FileIdentity idx;
  bool operator==(const PackIdentity&) const = default;
};

// The packs below dir/objects/pack, by name; an error when the folder cannot be read.
[[nodiscard]] serverkit::Result<std::vector<PackIdentity>> ListPacks(const std::string& dir);

// Checks the pack dir/objects/pack/<name>.pack against its index: both there and of a
// size that fits the number of objects the index counts, the pack's header counting as
// many, the pack's trailing checksum the one the index names. whole: also every byte
// of both against their checksums (a read of the whole pack, no object unpacked).
[[nodiscard]] serverkit::Status CheckPack(const std::string& dir, const std::string& name,
                                          bool whole);

// Renames the repository dir (a directory or anything in its way) to
// dir.broken-<UTC time>, with a number after it if that name is taken; gives the new
// name.
[[nodiscard]] serverkit::Result<std::string> SetAsideHistory(const std::string& dir);

}  // namespace marrow::service
