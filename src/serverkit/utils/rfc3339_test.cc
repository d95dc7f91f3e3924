/*
 * Runs the formatter and the parser over tables of instants: first in both directions under
 * several local zones, then parsing alone, where nullopt marks text that must be refused. The
 * steps of 1ns need a system clock that counts nanoseconds.
 */
#include "serverkit/utils/rfc3339.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serverkit/testing/time_zone.h"

namespace serverkit::utils {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using TimePoint = system_clock::time_point;

// Each test sets the zones it needs; TZ is restored afterwards.
class Rfc3339Test : public ::testing::Test {
 protected:
  static void Zone(const char* tz) { testing::ScopedTimeZone::Set(tz); }

  // Lives as long as the fixture, which GoogleTest builds afresh for each test.
  testing::ScopedTimeZone restore_;
};

constexpr const char* kCentralEurope = testing::ScopedTimeZone::kCentralEuropeRule;

// Formatting follows the local offset, which changes at the daylight-saving switch;
// parsing gives back the very instant.
TEST_F(Rfc3339Test, FormatsInTheLocalZoneAndParsesBack) {
  // Midnight UTC on the last Sunday of March; Central Europe moves from +01:00 to +02:00 one hour
  // later, so 01:59:59 is followed by 03:00:00.
  const TimePoint switch_day = sys_days{2026y / March / 29};
  struct Case {
    const char* tz;
    TimePoint t;
    const char* text;
  };
  // Signs in TZ rules run opposite to those in the text: EST5 lies behind UTC and prints -05:00,
  // IST-5:30 lies ahead.
  const Case cases[] = {
      {kCentralEurope, switch_day + 59min + 59s + 120400us, "2026-03-29T01:59:59.1204+01:00"},
      {kCentralEurope, switch_day + 1h, "2026-03-29T03:00:00+02:00"},
      {kCentralEurope, switch_day + 1h + 500ms, "2026-03-29T03:00:00.5+02:00"},
      {kCentralEurope, TimePoint{} - 1ns, "1970-01-01T00:59:59.999999999+01:00"},
      {"UTC0", switch_day + 1ns, "2026-03-29T00:00:00.000000001Z"},
      {"EST5", switch_day, "2026-03-28T19:00:00-05:00"},
      {"IST-5:30", switch_day, "2026-03-29T05:30:00+05:30"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(FormatRfc3339Nano(c.t), c.text) << c.tz;
    auto parsed = ParseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.t) << c.text;
  }
}

TEST_F(Rfc3339Test, Parses) {
  const TimePoint base = sys_days{2026y / March / 29};
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  };
  // The tenth fractional digit is a 9, so rounding would give 2 ns instead of 1. Years 1 and 9999
  // lie beyond 64-bit nanoseconds and come out as the ends of the clock.
  const Case cases[] = {
      {"2026-03-29T00:00:00Z", base},
      {"2026-03-29T02:30:00+02:30", base},
      {"2026-03-28T23:00:00.5-01:00", base + 500ms},
      {"2026-03-29T00:00:00.0000000019Z", base + 1ns},
      {"0001-01-01T00:00:00Z", TimePoint::min()},
      {"9999-12-31T23:59:59Z", TimePoint::max()},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-03-29T24:00:00Z", std::nullopt},
      {"2026-03-29T00:00:00", std::nullopt},
      {"2026-03-29T00:00:00.Z", std::nullopt},
      {"2026-03-29t00:00:00Z", std::nullopt},
      {"2026-03-29T00:00:00+0100", std::nullopt},
      {"2026-03-29T00:00:00Zx", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseRfc3339(c.text);
    // Stops the test on a mismatch, so below a value in got means that want holds one too.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().Text(), "bad RFC 3339 time") << c.text;
    }
  }
}

}  // namespace
}  // namespace serverkit::utils
