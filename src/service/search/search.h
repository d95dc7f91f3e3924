#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"
#include "service/markdown/sections.h"

// Full-text search over the library's sections (Xapian). The index lives in
// var/search below the working directory, outside the content root, and can always
// be made again from the library. It is one piece of the library's derived state:
// every change through the write path tells it what it did (library/changes.h), and
// changes made on disk by others reach it through the change feed.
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
// source is what the file on disk holds now, which is then checked. sections, when
// given, are source's as its conversion gave them (markdown::ConvertMarkdown), and
// source is not parsed again.
[[nodiscard]] serverkit::Status IndexDocument(
    std::string_view full_path, std::string_view file_name, std::string_view source,
    std::string_view signature = {}, const std::vector<markdown::Section>* sections = nullptr);
// Forgets a document, and with a file name that is a folder everything below it.
[[nodiscard]] serverkit::Status ForgetDocument(std::string_view full_path,
                                               std::string_view file_name);

// A search as a request asks for it: the query, and the counts as the query string
// writes them (empty when absent).
struct SearchRequest {
  std::string_view query;
  std::string_view limit;   // decimal digits; empty: the default, 20
  std::string_view offset;  // decimal digits; empty: 0
};

// Runs a query: text, never syntax that can fail. Refused (BindDataFailed) when a
// count is not a whole number, the query is longer than kMaxQueryBytes or not UTF-8,
// or the limit is past kMaxSearchLimit, in that order. An index found corrupt or gone
// is made again, and answers no hits meanwhile.
[[nodiscard]] serverkit::Result<SearchResult> Search(const SearchRequest& request);
// The same with the counts given (limit 0: the default).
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
// ends; this asks for one. What IndexDocument and ForgetDocument store needs no call,
// nor what a change tells the index through the write path.
void MarkSearchIndexBehind();

// Makes the index one piece of the library's derived state (library/changes.h), once:
// from then on every change through the write path tells it what it stored and
// removed, and it is searchable by the time the change answers. StartSearchIndexer
// does it; a process that writes without the indexer (tools, tests) may do it itself.
void RegisterSearchIndex();

// Starts the thread that keeps the index up to date: one pass at once, then another
// within a second of a change the library's change feed reports that the index does
// not hold (a change made on disk by others; the server's own changes tell the index
// themselves and start none). Registers the index (RegisterSearchIndex). On the
// primary only, at start-up.
void StartSearchIndexer();
// Test-only: stops that thread, so a test's working directory can go.
void StopSearchIndexerForTest();
// Test-only: the passes begun (SyncSearchIndex) and the indexer's looks at the
// library so far, in this process.
uint64_t SearchPassesForTest();
uint64_t SearchIndexerCyclesForTest();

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
