#include "serverkit/http/engine/rapid_reset.h"

#include <gtest/gtest.h>

namespace serverkit::http::engine {
namespace {

using namespace std::chrono_literals;

// Counts n resets; whether any of them tripped the counter.
bool countResets(RapidResetCounter& counter, int n) {
  bool tripped = false;
  for (int i = 0; i < n; ++i) tripped = counter.Count() || tripped;
  return tripped;
}

TEST(RapidReset, TripsPastTheLimitWithinOneWindow) {
  SessionClock clock;
  RapidResetCounter counter(clock);
  EXPECT_FALSE(countResets(counter, RapidResetCounter::kLimit));
  clock.Skip(9s);
  EXPECT_TRUE(counter.Count());
}

TEST(RapidReset, EachWindowCountsAfresh) {
  SessionClock clock;
  RapidResetCounter counter(clock);
  for (int window = 0; window < 3; ++window) {
    EXPECT_FALSE(countResets(counter, RapidResetCounter::kLimit)) << window;
    clock.Skip(RapidResetCounter::kWindow);
  }
}

// Windows are not on a fixed beat from the connection's start: a new one begins with
// the first reset after the last one ended.
TEST(RapidReset, AWindowBeginsWithTheFirstResetAfterTheLastEnded) {
  SessionClock clock;
  RapidResetCounter counter(clock);
  clock.Skip(15s);
  EXPECT_FALSE(countResets(counter, RapidResetCounter::kLimit / 2));
  clock.Skip(9s);  // 24 s in: still the window begun at 15 s
  EXPECT_FALSE(countResets(counter, RapidResetCounter::kLimit / 2));
  EXPECT_TRUE(counter.Count());
}

}  // namespace
}  // namespace serverkit::http::engine
