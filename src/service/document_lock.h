#pragma once

#include <mutex>
#include <string_view>

namespace marrow::service {

// Serialises the changes to one library entry, so two requests that write the same
// document (an upload's source, HTML and rank; a deletion) never interleave and its
// source and HTML always belong together. Keyed by the entry's cleaned path; entries
// share a small set of locks, so unrelated ones may wait on each other briefly, never
// deadlock: a flow holds one entry's lock at a time, and takes the ordering-file lock
// only inside it.
class DocumentLock {
 public:
  explicit DocumentLock(std::string_view entryPath);
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

 private:
  std::lock_guard<std::mutex> held_;
};

}  // namespace marrow::service
