// A search request's one check: its counts, its query's length and form, its limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/search/search_fixture.h"

namespace marrow::service {
namespace {

const std::string kWhole = "limit and offset must be whole numbers";
const std::string kLong = "query is longer than 256 bytes";
const std::string kUtf8 = "query is not valid UTF-8";
const std::string kLimit = "limit is larger than 50";

// Every refusal with its text and code, the first that applies in the order the
// checks run: counts, then the query's length, its UTF-8, and the limit.
TEST_F(SearchTest, RequestsAreCheckedWhole) {
  struct Case {
    std::string query, limit, offset;
    std::string refused;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"prepared", "", "", ""},
      {"prepared", "50", "0", ""},
      {"prepared", "", "99999999", ""},
      {"prepared", "0", "", ""},  // the default
      {std::string(256, 'a'), "", "", ""},
      {"prepared", "51", "", kLimit},
      {"prepared", "abc", "", kWhole},
      {"prepared", "", "-1", kWhole},
      {"prepared", "+1", "", kWhole},
      {"prepared", "1 ", "", kWhole},
      {"prepared", "", "0x10", kWhole},
      {"prepared", "99999999999999999999999", "", kWhole},  // does not fit
      {std::string(257, 'a'), "", "", kLong},
      {"\xff\xfe", "", "", kUtf8},
      {std::string(257, '\xff'), "x", "", kWhole},
      {std::string(257, '\xff'), "51", "", kLong},
      {"\xff", "51", "", kUtf8},
  };
  for (const auto& c : cases) {
    auto r = Search(SearchRequest{.query = c.query, .limit = c.limit, .offset = c.offset});
    const std::string what = c.query.substr(0, 10) + " limit=" + c.limit + " offset=" + c.offset;
    if (c.refused.empty()) {
      EXPECT_TRUE(r) << what << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().Text(), c.refused) << what;
    ASSERT_NE(r.error().Code(), nullptr) << what;
    EXPECT_EQ(r.error().Code()->Code, 10001) << what;
  }
  auto hits = Search(SearchRequest{.query = "prepared", .limit = "", .offset = ""});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->hits.size(), 1u);
}

// Well-formed UTF-8 only: no overlong forms, surrogates, code points past U+10FFFF or
// sequences cut short; noncharacters are characters.
TEST_F(SearchTest, QueriesMustBeWellFormedUtf8) {
  for (const char* ok : {"中文", "é", "\x7F", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
                         "\xF0\x90\x80\x80", "\xED\x9F\xBF", "\xEE\x80\x80"}) {
    EXPECT_TRUE(Search(ok, 10, 0)) << ok;
  }
  for (const char* bad :
       {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
        "\x80", "a\xC3", "\xE4\xB8", "\xF0\x9F\x98", "\xE4\xB8\x41"}) {
    auto r = Search(bad, 10, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), kUtf8) << bad;
  }
}

}  // namespace
}  // namespace marrow::service
