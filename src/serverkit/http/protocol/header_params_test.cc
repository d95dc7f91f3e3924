/*
 * Table tests for the parameter part of a header value, the text from the first ";" on. The parser
 * turns it into an ordered list of name and value pairs, or nullopt once a piece is malformed, and
 * the lookup then searches that list. The token rule is tested on its own, one string at a time.
 */
#include "serverkit/http/protocol/header_params.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

TEST(HeaderParams, ParsesTokensAndQuotedStrings) {
  // An empty HeaderParams and nullopt are different results here: blank input or stray semicolons
  // are accepted as no parameters, while a name without a value is refused.
  struct Case {
    std::string in;
    std::optional<HeaderParams> want;
  } cases[] = {
      {"", HeaderParams{}},
      {";", HeaderParams{}},
      {" ; ;\t", HeaderParams{}},
      {"; charset=utf-8", HeaderParams{{"charset", "utf-8"}}},
      {"; boundary=----x", HeaderParams{{"boundary", "----x"}}},
      // Names are lower-cased; values keep their case.
      {"; Name=\"File\"; FILENAME=\"A b.MD\"",
       HeaderParams{{"name", "File"}, {"filename", "A b.MD"}}},
      {"\t;  a = 1 ;b=2\t", HeaderParams{{"a", "1"}, {"b", "2"}}},
      {"; a=\"\"", HeaderParams{{"a", ""}}},
      {"; a=\"x;y=z\"; b=1", HeaderParams{{"a", "x;y=z"}, {"b", "1"}}},
      {"; a=\"1\" ; b=2", HeaderParams{{"a", "1"}, {"b", "2"}}},
      {"; a=1; a=2", HeaderParams{{"a", "1"}, {"a", "2"}}},
      // Inside quotes a backslash escapes only a special character: a Windows path
      // that a browser sends unescaped keeps its backslashes.
      {R"(; filename="C:\docs\a.md")", HeaderParams{{"filename", R"(C:\docs\a.md)"}}},
      {R"(; filename="say \"hi\"")", HeaderParams{{"filename", R"(say "hi")"}}},
      {R"(; filename="a\\b")", HeaderParams{{"filename", R"(a\b)"}}},
      {R"(; filename="end\")", std::nullopt},  // the escaped quote leaves it open
      // Malformed.
      {"; a", std::nullopt},
      {"; a=", std::nullopt},
      {"; a= ;b=1", std::nullopt},
      {"; =1", std::nullopt},
      {"; a b=1", std::nullopt},
      {"; a/b=1", std::nullopt},
      {"; a=\"open", std::nullopt},
      {"; a=\"x\"y", std::nullopt},
      {"; a=\"x\" y; b=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHeaderParams(c.in), c.want) << c.in;
}

TEST(HeaderParams, FindTakesTheFirstOfALowerCaseName) {
  const auto params = ParseHeaderParams("; Name=one; name=two; filename*=UTF-8''x");
  // Both "Name" and "name" are stored as "name", and duplicates are kept in order, so the lookup
  // has two candidates and must give the first, "one".
  ASSERT_TRUE(params);
  ASSERT_NE(FindHeaderParam(*params, "name"), nullptr);
  EXPECT_EQ(*FindHeaderParam(*params, "name"), "one");
  EXPECT_EQ(*FindHeaderParam(*params, "filename*"), "UTF-8''x");
  EXPECT_EQ(FindHeaderParam(*params, "Name"), nullptr);  // names are stored lower-cased
  // The asterisk is part of the name: "filename*" does not answer for "filename", and its value is
  // returned undecoded.
  EXPECT_EQ(FindHeaderParam(*params, "filename"), nullptr);
}

// Braces pass while square brackets, "@" and "/" do not. DEL (0x7F) and the two UTF-8 bytes of an
// accented letter fall outside visible ASCII.
TEST(HeaderParams, TokensAreVisibleAsciiWithoutSpecials) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"form-data", true}, {"filename*", true}, {"x.y_z~!#$%&'+^`|", true},
      {"{a}", true},       {"", false},         {"a b", false},
      {"a\tb", false},     {"a=b", false},      {"a/b", false},
      {"\"a\"", false},    {"a;", false},       {"caf\xC3\xA9", false},
      {"a\x7f", false},    {"[a]", false},      {"a@b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHeaderToken(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace serverkit::http
