#include "service/search/query.h"

#include <xapian.h>

#include <mutex>
#include <string>
#include <utility>

#include "service/search/index.h"
#include "service/search/record.h"
#include "service/search/search_text.h"
#include "service/search/terms.h"
#include "service/search/upkeep.h"
#include "utils/flags/settings.h"

namespace marrow::service::search_internal {

namespace {

using serverkit::Fail;

constexpr size_t kDefaultLimit = 20;
// Fewer hits than this, and a spelling correction is offered when there is one.
constexpr Xapian::doccount kSuggestBelow = 3;

// A correction of text, offered only when it finds more than the estimate: a rare word
// spelt right has neighbours that are more common, not better.
std::string suggestion(Xapian::Database& db, Xapian::QueryParser& qp, const std::string& text,
                       Xapian::doccount estimate) {
  // The last word is read as a prefix, which is never corrected: asked again without.
  (void)qp.parse_query(
      text, Xapian::QueryParser::FLAG_CJK_NGRAM | Xapian::QueryParser::FLAG_SPELLING_CORRECTION);
  std::string corrected = qp.get_corrected_query_string();
  if (corrected.empty()) return corrected;
  Xapian::Enquire enquire(db);
  try {
    enquire.set_query(qp.parse_query(corrected, Xapian::QueryParser::FLAG_CJK_NGRAM));
    if (enquire.get_mset(0, 0, kSuggestBelow).get_matches_estimated() <= estimate) return {};
  } catch (const Xapian::QueryParserError&) {
    return {};
  }
  return corrected;
}

// Runs the query against db into result.
void runQuery(Xapian::Database& db, const std::string& text, size_t limit, size_t offset,
              SearchResult& result) {
  Xapian::QueryParser qp;
  qp.set_database(db);
  qp.set_stemmer(Stemmer());
  qp.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  qp.set_default_op(Xapian::Query::OP_AND);
  // Phrases in quotes, the last word as a prefix; no boolean operators, so AND, OR
  // and NOT are words like any other.
  Xapian::Query q;
  try {
    q = qp.parse_query(text, Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_PARTIAL |
                                 Xapian::QueryParser::FLAG_CJK_NGRAM |
                                 Xapian::QueryParser::FLAG_SPELLING_CORRECTION);
  } catch (const Xapian::QueryParserError&) {
    q = qp.parse_query(text,
                       Xapian::QueryParser::FLAG_PARTIAL | Xapian::QueryParser::FLAG_CJK_NGRAM);
  }
  if (q.empty()) return;
  Xapian::Enquire enquire(db);
  enquire.set_query(q);
  const Xapian::MSet mset = enquire.get_mset(static_cast<Xapian::doccount>(offset),
                                             static_cast<Xapian::doccount>(limit), 100);
  result.estimate = mset.get_matches_estimated();
  for (auto it = mset.begin(); it != mset.end(); ++it) {
    const std::string data = it.get_document().get_data();
    const SearchRecord record = DecodeRecord(data);
    result.hits.push_back(SearchHit{.full_path = std::string(record.folder),
                                    .file_name = std::string(record.file_name),
                                    .heading = std::string(record.heading),
                                    .anchor = std::string(record.anchor),
                                    .snippet = MarkedSnippet(mset, record.text, Stemmer())});
  }
  if (result.estimate < kSuggestBelow) {
    result.suggestion = suggestion(db, qp, text, static_cast<Xapian::doccount>(result.estimate));
  }
}

}  // namespace

serverkit::Result<SearchResult> RunQuery(std::string_view query, size_t limit, size_t offset) {
  if (limit == 0) limit = kDefaultLimit;
  std::string text = FoldText(query);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  // Every change that completed before the request is known before the query runs.
  DrainChanges();
  Index& ix = TheIndex();
  const std::lock_guard lock(ix.mu);
  for (int attempt = 0;; ++attempt) {
    SearchResult result;
    auto db = IndexReader(ix);
    if (!db) {
      if (!utils::flags::ReadOnly) return Fail(std::move(db.error()));
      // The primary's index, missing or unreadable for now: the primary makes it again.
      result.progress.indexing = true;
      return result;
    }
    // Told before the query runs, so that hits that lack a change come with
    // "indexing".
    if (!utils::flags::ReadOnly) result.progress = Behind(ix);
    try {
      runQuery(**db, text, limit, offset, result);
      return result;
    } catch (const Xapian::Error& e) {
      const Fault fault = HandleError(ix, e);
      if (fault == Fault::kOther) return Fail(ErrorText(e));
      // Set aside, or opened again: asked once more, and answered with nothing while
      // it is made again.
      if (attempt > 0) return SearchResult{.progress = {.indexing = true}};
    }
  }
}

}  // namespace marrow::service::search_internal
