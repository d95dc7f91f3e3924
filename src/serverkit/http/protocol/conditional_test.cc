/*
 * Checks CheckPreconditions and IfRangeAllows against one fixed modification time, first without
 * an entity tag and then with one. The dates lie one second to either side of that time, so a
 * comparison that is off by one, or strict where it should not be, changes a result. Each case
 * builds its own Headers, so nothing carries over from one to the next.
 */
#include "serverkit/http/protocol/conditional.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

// kAt must name the same second as kMtime, and kBefore and kAfter the seconds next to it; change
// them together, or the equality cases lose their meaning.
constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr char kAt[] = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr char kBefore[] = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr char kAfter[] = "Sun, 06 Nov 1994 08:49:38 GMT";

TEST(Conditional, Preconditions) {
  using P = Precondition;
  // Several headers in one case test which of them wins: If-Match "*" with an If-Unmodified-Since
  // of kBefore passes, though that date alone gives kFailed.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    Precondition want;
  } cases[] = {
      {"GET", {}, P::kPass},
      // If-Match: no entity tag is ever sent, so only "*" passes.
      {"GET", {{"If-Match", "*"}}, P::kPass},
      {"GET", {{"If-Match", "\"a\", *"}}, P::kPass},
      {"GET", {{"If-Match", "\"a\""}}, P::kFailed},
      {"POST", {{"If-Match", "W/\"a\""}}, P::kFailed},
      // If-Match wins over If-Unmodified-Since.
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, P::kPass},
      {"GET", {{"If-Unmodified-Since", kBefore}}, P::kFailed},
      {"POST", {{"If-Unmodified-Since", kBefore}}, P::kFailed},
      {"GET", {{"If-Unmodified-Since", kAt}}, P::kPass},
      {"GET", {{"If-Unmodified-Since", "not a date"}}, P::kPass},
      {"GET", {{"If-None-Match", "*"}}, P::kNotModified},
      {"HEAD", {{"If-None-Match", "*"}}, P::kNotModified},
      {"POST", {{"If-None-Match", "*"}}, P::kFailed},
      // Another If-None-Match value matches nothing and turns If-Modified-Since off.
      {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}}, P::kPass},
      {"GET", {{"If-Modified-Since", kAt}}, P::kNotModified},
      {"GET", {{"If-Modified-Since", kAfter}}, P::kNotModified},
      {"HEAD", {{"If-Modified-Since", kAt}}, P::kNotModified},
      {"GET", {{"If-Modified-Since", kBefore}}, P::kPass},
      {"POST", {{"If-Modified-Since", kAt}}, P::kPass},
      {"GET", {{"If-Modified-Since", "garbage"}}, P::kPass},
      {"GET", {{"If-Modified-Since", ""}}, P::kPass},
      // A failed If-Unmodified-Since comes before a 304.
      {"GET", {{"If-Unmodified-Since", kBefore}, {"If-Modified-Since", kAt}}, P::kFailed},
  };
  for (const auto& c : cases) {
    Headers h;
    std::string label = c.method;
    for (const auto& [k, v] : c.headers) {
      h.Add(k, v);
      // The label collects the method and headers so that a failure shows which case it was.
      label.append(" ").append(k).append(": ").append(v);
    }
    // The etag argument is left at its empty default, so a quoted tag in a header cannot match and
    // only "*" does.
    EXPECT_EQ(CheckPreconditions(c.method, h, kMtime), c.want) << label;
  }
}

// If-Range needs the exact time, so kAfter is refused here although it gives 304 as an
// If-Modified-Since date. An empty value means no condition and allows the range.
TEST(Conditional, IfRange) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {"", true},         {kAt, true},          {kBefore, false},   {kAfter, false},
      {"\"tag\"", false}, {"W/\"tag\"", false}, {"no date", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IfRangeAllows(c.value, kMtime), c.want) << c.value;
  // With an entity tag: only the same strong tag.
  EXPECT_TRUE(IfRangeAllows("\"tag\"", kMtime, "\"tag\""));
  // The opaque parts are equal, so only the weak mark can refuse this one.
  EXPECT_FALSE(IfRangeAllows("W/\"tag\"", kMtime, "\"tag\""));
  EXPECT_FALSE(IfRangeAllows("\"other\"", kMtime, "\"tag\""));
  // A file that has a tag can still be matched by date, since the form of the If-Range value picks
  // the comparison.
  EXPECT_TRUE(IfRangeAllows(kAt, kMtime, "\"tag\""));
}

// With an entity tag: If-None-Match compares weakly, If-Match strongly; lists, blanks
// and members that are no entity tags at all.
TEST(Conditional, EntityTags) {
  using P = Precondition;
  // The quotes are part of the tag; without them parseTag would reject it and no case could match.
  constexpr std::string_view kTag = "\"abc\"";
  // The same W/"abc" gives 304 under If-None-Match and fails under If-Match, which shows the weak
  // and the strong comparison side by side. The lower-case "w/" case passes because the prefix is
  // matched exactly.
  struct Case {
    std::string method;
    std::string name;
    std::string value;
    Precondition want;
  } cases[] = {
      {"GET", "If-None-Match", "\"abc\"", P::kNotModified},
      {"HEAD", "If-None-Match", "W/\"abc\"", P::kNotModified},
      {"GET", "If-None-Match", " \"x\" ,  \"abc\" ", P::kNotModified},
      {"GET", "If-None-Match", "\"x\", W/\"y\"", P::kPass},
      {"GET", "If-None-Match", "abc", P::kPass},
      {"GET", "If-None-Match", "\"abc", P::kPass},
      {"GET", "If-None-Match", "\"a\"bc\"", P::kPass},
      {"GET", "If-None-Match", "w/\"abc\"", P::kPass},
      {"GET", "If-None-Match", ",,,", P::kPass},
      {"POST", "If-None-Match", "\"abc\"", P::kFailed},
      {"GET", "If-Match", "\"abc\"", P::kPass},
      {"GET", "If-Match", "W/\"abc\"", P::kFailed},
      {"GET", "If-Match", "\"x\", \"abc\"", P::kPass},
      {"GET", "If-Match", "garbage", P::kFailed},
  };
  for (const auto& c : cases) {
    Headers h;
    h.Add(c.name, c.value);
    EXPECT_EQ(CheckPreconditions(c.method, h, kMtime, kTag), c.want)
        << c.method << " " << c.name << ": " << c.value;
  }
  // A matching tag wins over a date that would not give 304; a list that misses
  // turns the date off.
  Headers h;
  h.Add("If-None-Match", "\"abc\"");
  // On its own this date would give kPass, as kMtime is one second later, so the 304 expected
  // below can only come from the tag.
  h.Add("If-Modified-Since", kBefore);
  EXPECT_EQ(CheckPreconditions("GET", h, kMtime, kTag), P::kNotModified);
}

}  // namespace
}  // namespace serverkit::http
