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
// signature tells the file's version apart (SyncSearchIndex compares it); empty when
// unknown, which the next pass takes for a change.
[[nodiscard]] serverkit::Status IndexDocument(std::string_view full_path,
                                              std::string_view file_name, std::string_view source,
                                              std::string_view signature = {});
// Forgets a document, and with a file name that is a folder everything below it.
[[nodiscard]] serverkit::Status ForgetDocument(std::string_view full_path,
                                               std::string_view file_name);

// Runs a query: text, never syntax that can fail. Refused (BindDataFailed) when
// longer than kMaxQueryBytes, not UTF-8, or with a limit past kMaxSearchLimit.
[[nodiscard]] serverkit::Result<SearchResult> Search(std::string_view query, size_t limit,
                                                     size_t offset);

// Brings the index up to date with the library on disk: documents new or changed
// since they were indexed are indexed, documents no longer there forgotten. A source
// that cannot be read is left out and logged.
[[nodiscard]] serverkit::Status SyncSearchIndex();

// Whether a pass is under way, and how far it got.
struct IndexingProgress {
  bool indexing = false;
  uint64_t done = 0;
  uint64_t total = 0;
};
IndexingProgress SearchIndexing();

// Starts the thread that keeps the index up to date: one pass at once, then another
// within a second of any change the library's change feed reports.
void StartSearchIndexer();

// While one lives, the indexer starts no pass; the first pass after the last one goes
// takes every change made meanwhile. An import writing thousands of documents would
// otherwise set off a pass every half second over a library half written.
class SearchPassHold {
 public:
  SearchPassHold();
  ~SearchPassHold();
  SearchPassHold(const SearchPassHold&) = delete;
  SearchPassHold& operator=(const SearchPassHold&) = delete;
};

}  // namespace marrow::service
