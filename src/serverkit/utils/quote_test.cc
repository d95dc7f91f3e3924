/*
 * Checks both quoting functions against tables of raw input bytes and the exact text expected,
 * which is also printed when a case fails.
 */
#include "serverkit/utils/quote.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace serverkit::utils {
namespace {

using namespace std::string_literals;

TEST(Quote, EscapesLikeErrorTextsExpect) {
  // The literal for FF is split from the a after it because a C++ hex escape takes in every hex
  // digit that follows.
  const std::pair<std::string, std::string> cases[] = {
      {"serve", "\"serve\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"h\xc3\xa9llo \xe6\x97\xa5", "\"h\xc3\xa9llo \xe6\x97\xa5\""},
      {"\xff"
       "a",
       "\"\\xffa\""},
      {"\xc2\xa0\xe2\x80\xa8", "\"\\u00a0\\u2028\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

// The inputs where the two ways of quoting part, and the common ground.
TEST(QuoteControls, EscapesOnlyQuotesBackslashesAndControlBytes) {
  // The s suffix keeps what follows the NUL; a plain literal would become a string that ends
  // there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\a\v\x01\x1f\x7f", "\"\\x0a\\x09\\x07\\x0b\\x01\\x1f\\x7f\""},
      {"a\0b"s, "\"a\\x00b\""},
      {"h\xc3\xa9 \xff\xc3(", "\"h\xc3\xa9 \xff\xc3(\""},
      {"\xc2\xa0\xe2\x80\xa8\xf3\xb0\x80\x80", "\"\xc2\xa0\xe2\x80\xa8\xf3\xb0\x80\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteControls(in), want) << want;
}

}  // namespace
}  // namespace serverkit::utils
