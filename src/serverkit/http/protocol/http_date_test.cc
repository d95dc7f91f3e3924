/*
 * Checks formatting and parsing against fixed epoch seconds, so those results depend on neither
 * the clock nor the time zone. Only the cached current date has to be compared with the running
 * clock.
 */
#include "serverkit/http/protocol/http_date.h"

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

constexpr time_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(FormatHttpDate(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate(FormatHttpDate(1700000000)), 1700000000);
}

TEST(HttpDate, NowIsTheCurrentSecondFormatted) {
  for (int i = 0; i < 2; ++i) {  // the second call may come from the per-thread cache
    // The second may change during the call, so the clock is read on both sides and either reading
    // may match.
    const time_t before = ::time(nullptr);
    // Copied at once, since the view points into a buffer that the next call on this thread may
    // rewrite.
    const std::string now(HttpDateNow());
    const time_t after = ::time(nullptr);
    EXPECT_TRUE(now == FormatHttpDate(before) || now == FormatHttpDate(after)) << now;
  }
}

TEST(HttpDate, ParsesTheThreeFormsAndRefusesTheRest) {
  // The refused rows fail at different stages: "6 Nov" lacks its second digit and "nov" its
  // capital, so no layout matches, while 31 Apr, 29 Feb 2019 and hour 24 match the layout and fail
  // the range check.
  struct Case {
    std::string text;
    std::optional<time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 06 08:49:37 1994", k1994},
      {"Thursday, 01-Jan-15 00:00:00 GMT", 1420070400},
      {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Fri, 29 Feb 2019 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace serverkit::http
