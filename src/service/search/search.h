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

// Whether the index is behind the library (a pass under way or still to come, or an
// index being made again), and how far the pass under way got.
struct IndexingProgress {
  bool indexing = false;
  uint64_t done = 0;
  uint64_t total = 0;
};

struct SearchResult {
  uint64_t estimate = 0;
  std::vector<SearchHit> hits;
  std::string suggestion;  // a spelling correction of the query, or empty
  // As it was when the query ran: with indexing false, the hits hold every change
  // answered before the search.
  IndexingProgress progress;
};

// Indexes the document source (its folder and file name relative to the content
// root), replacing whatever was indexed for it.
// signature tells the file's version apart (SyncSearchIndex compares it); empty when
// source is what the file on disk holds now, which is then checked.
[[nodiscard]] serverkit::Status IndexDocument(std::string_view full_path,
                                              std::string_view file_name, std::string_view source,
                                              std::string_view signature = {});
// Forgets a document, and with a file name that is a folder everything below it.
[[nodiscard]] serverkit::Status ForgetDocument(std::string_view full_path,
                                               std::string_view file_name);

// Runs a query: text, never syntax that can fail. Refused (BindDataFailed) when
// longer than kMaxQueryBytes, not UTF-8, or with a limit past kMaxSearchLimit. An
// index found corrupt or gone is made again, and answers no hits meanwhile.
[[nodiscard]] serverkit::Result<SearchResult> Search(std::string_view query, size_t limit,
                                                     size_t offset);

// Brings the index up to date with the library on disk: documents new or changed
// since they were indexed are indexed, documents no longer there forgotten. A source
// that cannot be read is left out and logged; what the index holds below a folder
// that cannot be listed is kept. Fails, asking for another pass, when it did not take
// every change (a store failed, the index was made again meanwhile).
[[nodiscard]] serverkit::Status SyncSearchIndex();

// The index's upkeep as a search now would report it (SearchResult::progress).
IndexingProgress SearchIndexing();

// For a change answered before the index holds it (a folder moved, the library mended
// at start-up): searches say "indexing" from now until a pass that begins after it
// ends; this asks for one. What IndexDocument and ForgetDocument store needs no call.
void MarkSearchIndexBehind();

// Starts the thread that keeps the index up to date: one pass at once, then another
// within a second of any change the library's change feed reports.
void StartSearchIndexer();
// Test-only: stops that thread, so a test's working directory can go.
void StopSearchIndexerForTest();

// While one lives, the indexer starts no pass; the first pass after the last one goes
// takes every change made meanwhile. An import writing thousands of documents would
// otherwise set off a pass every half second over a library half written. Searches
// say "indexing" from the first hold until that pass ends.
class SearchPassHold {
 public:
  SearchPassHold();
  ~SearchPassHold();
  SearchPassHold(const SearchPassHold&) = delete;
  SearchPassHold& operator=(const SearchPassHold&) = delete;
};

}  // namespace marrow::service
