#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the last answer for a document showed, so that a client revalidating it while
// the library has not changed is answered without touching the disk. The change feed
// says whether anything changed; where it cannot watch the library, nothing is kept.
namespace marrow::service {

struct DocValidators {
  std::string digest;         // the content digest its entity tags begin with
  std::string last_modified;  // its Last-Modified field
  bool varies = false;        // whether its answers vary with Accept-Encoding
};

// The library's state as of now (the feed drained first); equal states mean nothing
// changed in between. nullopt when the feed cannot watch the library, or info_cache
// is off.
std::optional<uint64_t> LibraryState();

// What was remembered for path in the given state; nullopt when nothing was, or the
// library changed since.
std::optional<DocValidators> KnownValidators(const std::string& path, uint64_t state);
void RememberValidators(const std::string& path, uint64_t state, DocValidators validators);

}  // namespace marrow::service
