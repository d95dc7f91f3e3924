// Queries: what they find, in what order, and how hits are shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/search/search_fixture.h"

namespace marrow::service {
namespace {

TEST_F(SearchTest, StemsPrefixesFoldsAndReadsChinese) {
  EXPECT_EQ(found("injections"), std::vector<std::string>{"SQL Injection.md#sql-injection"});
  EXPECT_EQ(found("prepared stat"), std::vector<std::string>{"SQL Injection.md#prevention"});
  const auto cjk = found("纵深");
  // Other sections may match these two characters as well, so this asks for membership, not for
  // the exact list.
  EXPECT_NE(std::find(cjk.begin(), cjk.end(), "纵深防御.md#二-纵深防御"), cjk.end());
  EXPECT_EQ(found("注入"), std::vector<std::string>{"纵深防御.md#一-威胁模型"});
  EXPECT_EQ(found("CAFE naive"), std::vector<std::string>{"cafe.md#café-culture"});
  // A heading outweighs the same word in text.
  const auto q = found("prevention");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], "SQL Injection.md#prevention");
}

TEST_F(SearchTest, SnippetsMarkTermsAndEscapeTheRest) {
  auto r = Search("prepared", 10, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 1u);
  const auto& h = r->hits[0];
  EXPECT_EQ(h.full_path, "Attacks/Web");
  EXPECT_EQ(h.heading, "Prevention");
  EXPECT_NE(h.snippet.find("<mark>prepared</mark>"), std::string::npos) << h.snippet;
  // The source's own < and & become entities while the mark tags stay markup, so escaping must
  // apply to the text around the tags, not to the finished snippet.
  EXPECT_NE(h.snippet.find("x &lt; y &amp;&amp; z"), std::string::npos) << h.snippet;
}

// Words are matched folded but shown as written, marked whole, the rest escaped.
TEST_F(SearchTest, SnippetsMarkWordsAsWritten) {
  // The second café is spelt with a plain e and a combining accent, U+0301, which the mark must
  // enclose too.
  ASSERT_TRUE(IndexDocument("Attacks", "marks.md",
                            "# Marks\n\nLe CAFÉ x < y & Cafe\u0301 cafés, Straße. "
                            "纵深防御是一种安全策略\n"));
  struct Case {
    std::string query, marked;
  };
  // strasse has seven letters and Straße six, so a mark placed by offsets in the folded text would
  // miss the word's end; 安全 is picked out of a run without spaces.
  for (const auto& c : std::vector<Case>{
           {"cafe", "Le <mark>CAFÉ</mark> x &lt; y &amp; <mark>Cafe\u0301</mark>"},
           {"cafes", "<mark>cafés</mark>,"},
           {"strasse", "<mark>Straße</mark>."},
           {"安全", "<mark>安全</mark>"},
       }) {
    auto r = Search(c.query, 10, 0);
    ASSERT_TRUE(r);
    // cafe also matches cafe.md, so the hit is picked by file name, not by position.
    const auto h = std::find_if(r->hits.begin(), r->hits.end(),
                                [](const SearchHit& hit) { return hit.file_name == "marks.md"; });
    ASSERT_NE(h, r->hits.end()) << c.query;
    EXPECT_NE(h->snippet.find(c.marked), std::string::npos) << c.query << ": " << h->snippet;
  }
}

TEST_F(SearchTest, QueriesAreTextNeverSyntax) {
  for (const char* q : {"\"prepared", "AND OR NOT", "(((", "prepared\" )", "*", "-", "", "   ",
                        "the a of", "!!!", "prep\0ared"}) {
    EXPECT_TRUE(Search(q, 10, 0)) << q;
  }
  // An offset of 1,073,741,824, far past the last hit, still gets an answer, not an error.
  EXPECT_TRUE(Search("x", 10, 1u << 30));
  struct Refused {
    std::string q;
    size_t limit;
  };
  // 257 bytes and a limit of 51 are each one past the largest accepted; the middle query is short
  // but not UTF-8.
  for (const auto& c :
       std::vector<Refused>{{std::string(257, 'a'), 10}, {"\xff\xfe", 10}, {"a", 51}}) {
    auto r = Search(c.q, c.limit, 0);
    ASSERT_FALSE(r) << c.q.size();
    EXPECT_EQ(r.error().Code()->Code, 10001);
  }
}

}  // namespace
}  // namespace marrow::service
