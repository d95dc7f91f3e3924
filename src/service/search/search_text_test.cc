#include "service/search/search_text.h"

#include <gtest/gtest.h>
#include <xapian.h>

#include <string>
#include <vector>

namespace marrow::service {
namespace {

// The snippet of text for query, with text indexed as one section and the query read
// as the search reads it: words ANDed, phrases in quotes, the last word a prefix.
std::string snippet(const std::string& query, const std::string& text) {
  Xapian::WritableDatabase db(std::string(), Xapian::DB_BACKEND_INMEMORY);
  const Xapian::Stem stem("english");
  Xapian::TermGenerator tg;
  tg.set_stemmer(stem);
  tg.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  Xapian::Document doc;
  tg.set_document(doc);
  tg.index_text(FoldText(text));
  db.add_document(doc);
  Xapian::QueryParser qp;
  qp.set_database(db);
  qp.set_stemmer(stem);
  qp.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  qp.set_default_op(Xapian::Query::OP_AND);
  Xapian::Enquire enquire(db);
  enquire.set_query(qp.parse_query(FoldText(query), Xapian::QueryParser::FLAG_PHRASE |
                                                        Xapian::QueryParser::FLAG_PARTIAL |
                                                        Xapian::QueryParser::FLAG_CJK_NGRAM));
  const Xapian::MSet mset = enquire.get_mset(0, 1);
  if (mset.empty()) return "(no hit)";
  return MarkedSnippet(mset, text, stem);
}

// A phrase whose first word is also matched on its own can be cut after that word at
// the end of the snippet: the mark still closes, before the "…".
TEST(MarkedSnippetTest, APhraseCutAtTheEndIsClosed) {
  struct Case {
    std::string query, text, want;
  };
  for (const auto& c : std::vector<Case>{
           {"cat \"cat dog\"", "cat dog cat dog", "<mark>cat dog</mark> <mark>cat</mark>…"},
           {"café \"café noir\"", "Café noir, CAFÉ noir",
            "<mark>Café noir</mark>, <mark>CAFÉ</mark>…"},
           {"cat \"cat dog\"", "cat dog \"cat\" dog",
            "<mark>cat dog</mark> &quot;<mark>cat</mark>&quot;…"},
       }) {
    EXPECT_EQ(snippet(c.query, c.text), c.want) << c.query << " in " << c.text;
  }
}

}  // namespace
}  // namespace marrow::service
