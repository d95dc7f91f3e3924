/*
 * Checks percent decoding, query splitting and key lookup, mostly through tables of literal inputs
 * and expected results. Whole results are compared, so the order of pairs, repeated names and
 * empty values all count. The error text is checked along with the pairs, because a bad pair is
 * dropped without failing the parse.
 */
#include "serverkit/http/protocol/urlencoded.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
  struct Case {
    // A std::string carries its length, so an expected value such as "\0"s keeps its NUL byte
    // instead of ending there.
    std::string in;
    bool plus_as_space;
    // nullopt means refused, which differs from an empty string: the empty input must decode to an
    // empty string.
    std::optional<std::string> want;
  } cases[] = {
      {"", false, ""},
      {"plain-text_.~", false, "plain-text_.~"},
      {"a%20b", false, "a b"},
      {"%4a%4A%7e", false, "JJ~"},  // either case of hex digit
      {"%00", false, "\0"s},
      {"%C3%A9%ff", false, "\xC3\xA9\xFF"},  // bytes, whatever they encode
      {"%2520", false, "%20"},               // decoded once only
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"%", false, std::nullopt},
      {"a%2", false, std::nullopt},
      {"%g0", false, std::nullopt},
      {"%0g", false, std::nullopt},
      {"%+1", true, std::nullopt},  // "+" is no hex digit, even as a space
      {"%-1", false, std::nullopt},
      {"ok%", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_as_space), c.want) << c.in << " " << c.plus_as_space;
  }
}

TEST(ParseQuery, SplitsDecodesAndSkipsWhatDoesNotDecode) {
  using V = FormValues;
  struct Case {
    std::string raw;
    V want;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, ""},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}, ""},  // repeats kept in order
      {"a&b=&=c", {{"a", ""}, {"b", ""}, {"", "c"}}, ""},
      {"&&a=1&", {{"a", "1"}}, ""},  // empty pairs drop
      {"a=1=2", {{"a", "1=2"}}, ""},
      {"full+path=Attacks%2Fx+y&file_name=a%2Bb.md",
       {{"full path", "Attacks/x y"}, {"file_name", "a+b.md"}},
       ""},
      {"a;b=1", {{"a;b", "1"}}, ""},  // only "&" separates
      // A pair that does not decode drops; the first such pair is reported.
      {"a=%zz&b=2&c%=3", {{"b", "2"}}, R"(invalid URL escape in "a=%zz")"},
      {"b=2&%=1", {{"b", "2"}}, R"(invalid URL escape in "%=1")"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, since ParseQuery leaves a non-empty error alone and an old message
    // would hide a new one.
    std::string error;
    EXPECT_EQ(ParseQuery(c.raw, &error), c.want) << c.raw;
    EXPECT_EQ(error, c.error) << c.raw;
    EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;  // the error is optional
  }
}

TEST(ParseQuery, AnEarlierErrorIsKept) {
  std::string error = "earlier";
  // The value "%" has no digits after it, so the only pair is dropped and the result is empty, yet
  // the message must not change.
  EXPECT_EQ(ParseQuery("a=%", &error), FormValues{});
  EXPECT_EQ(error, "earlier");
}

TEST(FirstValue, TheFirstOfRepeatedKeysByExactName) {
  const FormValues values = {{"a", "1"}, {"A", "2"}, {"a", "3"}, {"", "4"}};
  // An assertion that stops the test, because the next line dereferences the same lookup.
  ASSERT_NE(FirstValue(values, "a"), nullptr);
  EXPECT_EQ(*FirstValue(values, "a"), "1");
  // Unlike header names, form keys are matched with regard to letter case.
  EXPECT_EQ(*FirstValue(values, "A"), "2");
  // The empty string is a key like the others here, not a request for the first pair.
  EXPECT_EQ(*FirstValue(values, ""), "4");
  EXPECT_EQ(FirstValue(values, "b"), nullptr);
}

}  // namespace
}  // namespace serverkit::http
