#pragma once

#include <git2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "serverkit/error/error.h"

namespace marrow::service {

// Writes objects straight into packs of a repository's object store, whole (without
// deltas), through the store's own pack writer, which checks each pack and writes its
// index. Thousands of new objects (a library recorded for the first time, an import)
// then cost a few files, each synced once, where loose objects cost a file and a sync
// apiece. The packs are merged with the others, and deltas made, when the history
// packs all its objects.
//
// Objects are kept in memory until kPackBytes of them are there, then compressed on
// several threads and written as one pack; Finish writes the rest. Until a pack is written its
// objects cannot be read, so Finish must come before anything that names them is committed. An
// object added twice, or that the store holds already, is written once.
class PackWriter {
 public:
  explicit PackWriter(git_odb* odb) : odb_(odb) {}

  [[nodiscard]] serverkit::Status Add(const git_oid& id, git_object_t type, std::string_view data);
  [[nodiscard]] serverkit::Status Finish();

  size_t Written() const { return written_; }

 private:
  static constexpr size_t kPackBytes = 32u << 20;

  serverkit::Status writePack();

  struct Pending {
    git_object_t type;
    std::string data;
    std::string entry;  // as the pack holds it
  };

  git_odb* odb_;
  std::vector<Pending> pending_;
  size_t pending_bytes_ = 0;
  size_t written_ = 0;
  std::unordered_set<std::string> ids_;  // raw ids in the pack being built
};

}  // namespace marrow::service
