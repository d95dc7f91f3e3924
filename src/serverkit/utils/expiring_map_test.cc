/*
 * Checks expiry, replacement, conditional removal and the timer cap of ExpiringMap. The first five
 * tests run on a clock moved by hand, where timers fire only when ExpireDue runs or the cap is
 * passed, so exact second boundaries can be asserted. The last two use the real clock and the
 * timer thread, and so assert only what holds under any scheduling.
 */
#include "serverkit/utils/expiring_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace serverkit::utils {
namespace {

using namespace std::chrono_literals;

// A map on a hand-moved clock.
struct ManualMap {
  ExpiringMap::Clock::time_point now{};
  ExpiringMap map{300s, ExpiringMap::kDefaultMaxPending, [this] { return now; }};

  void Advance(ExpiringMap::Clock::duration d) {
    now += d;
    map.ExpireDue();
  }
};

TEST(ExpiringMap, EntryLivesForItsTtlAndNoLonger) {
  ManualMap t;
  t.map.Set("13800000000", "0042");
  t.Advance(299s);
  EXPECT_EQ(t.map.Get("13800000000"), std::make_pair(std::string("0042"), true));
  // The clock now stands at exactly 300 s, which pins that a timer is due at its time and not just
  // after it.
  t.Advance(1s);
  EXPECT_EQ(t.map.Get("13800000000"), std::make_pair(std::string(), false));
  EXPECT_EQ(t.map.PendingTimers(), 0u);
}

TEST(ExpiringMap, EarlierTimerLeavesANewerDifferentValueAlone) {
  ManualMap t;
  t.map.Set("k", "1111");
  t.Advance(100s);
  t.map.Set("k", "2222");
  EXPECT_EQ(t.map.Get("k").first, "2222");
  // At 300 s the timer set with 1111 finds 2222 and leaves it; the second, set at 100 s, is due at
  // 400 s.
  t.Advance(200s);  // the first timer fires
  EXPECT_EQ(t.map.Get("k"), std::make_pair(std::string("2222"), true));
  t.Advance(100s);  // the second one
  EXPECT_FALSE(t.map.Get("k").second);
}

TEST(ExpiringMap, EarlierTimerRemovesTheSameValueSetAgain) {
  ManualMap t;
  t.map.Set("k", "1111");
  t.Advance(100s);
  t.map.Set("k", "1111");
  // The first timer cannot tell the repeated value from its own, so the entry goes at 300 s, not
  // at 400 s.
  t.Advance(200s);
  EXPECT_FALSE(t.map.Get("k").second);
}

TEST(ExpiringMap, DelRemovesOnlyTheValueGiven) {
  ManualMap t;
  t.map.Set("k", "1111");
  t.map.Del("k", "2222");
  EXPECT_TRUE(t.map.Get("k").second);
  t.map.Del("k", "1111");
  EXPECT_FALSE(t.map.Get("k").second);
  t.map.Del("absent", "");
  EXPECT_EQ(t.map.Size(), 0u);
}

TEST(ExpiringMap, CapFiresTheTimerDueFirst) {
  ExpiringMap::Clock::time_point now{};
  ExpiringMap map(300s, 2, [&] { return now; });
  map.Set("a", "1");
  now += 1s;
  map.Set("b", "2");
  now += 1s;
  // The third timer passes the cap of 2, so the one for a, due at 300 s, fires while the clock
  // stands at 2 s.
  map.Set("c", "3");
  EXPECT_FALSE(map.Get("a").second);
  EXPECT_TRUE(map.Get("b").second);
  EXPECT_TRUE(map.Get("c").second);
  EXPECT_EQ(map.PendingTimers(), 2u);
  // Replacing a value still leaves at most the cap in timers and entries.
  map.Set("b", "4");
  EXPECT_EQ(map.PendingTimers(), 2u);
  EXPECT_LE(map.Size(), 2u);
}

TEST(ExpiringMap, TimerThreadExpiresOnTheRealClock) {
  ExpiringMap map(20ms);
  map.Set("k", "v");
  map.Set("j", "w");
  EXPECT_TRUE(map.Get("k").second);
  for (int i = 0; i < 500 && map.Size() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(map.PendingTimers(), 0u);
}

TEST(ExpiringMap, ConcurrentSetGetDel) {
  ExpiringMap map(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string(i % 50);
        map.Set(key, std::to_string(t));
        (void)map.Get(key);
        map.Del(key, std::to_string(t));
      }
    });
  }
  // The 8000 Sets stay under the default cap and no timer comes due within the hour, so only Del
  // removes entries.
  for (auto& th : threads) th.join();
  EXPECT_LE(map.Size(), 50u);
}

}  // namespace
}  // namespace serverkit::utils
