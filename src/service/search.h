#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"

// Full-text search over the library's sections (Xapian). The index lives in
// var/search below the working directory, outside the content root, and can always
// be made again from the library.
namespace marrow::service {

inline constexpr const char* kSearchIndexPath = "var/search";
inline constexpr size_t kMaxQueryBytes = 256;
inline constexpr size_t kMaxSearchLimit = 50;

struct SearchHit {
  std::string full_path;  // the document's folder, relative to the content root
  std::string file_name;  // its source's name
  std::string heading;    // the section's heading; empty before the first one
  std::string anchor;     // the heading's id
  std::string snippet;    // HTML: escaped text with the matched words in <mark>
};

struct SearchResult {
  uint64_t estimate = 0;
  std::vector<SearchHit> hits;
  std::string suggestion;  // a spelling correction of the query, or empty
};

// Indexes the document source (its folder and file name relative to the content
// root), replacing whatever was indexed for it.
[[nodiscard]] serverkit::Status IndexDocument(std::string_view full_path,
                                              std::string_view file_name, std::string_view source);
// Forgets a document, and with a file name that is a folder everything below it.
[[nodiscard]] serverkit::Status ForgetDocument(std::string_view full_path,
                                               std::string_view file_name);

// Runs a query: text, never syntax that can fail. Refused (BindDataFailed) when
// longer than kMaxQueryBytes, not UTF-8, or with a limit past kMaxSearchLimit.
[[nodiscard]] serverkit::Result<SearchResult> Search(std::string_view query, size_t limit,
                                                     size_t offset);

}  // namespace marrow::service
