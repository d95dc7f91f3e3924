#pragma once

#include <atomic>
#include <chrono>

namespace serverkit::http::engine {

using Clock = std::chrono::steady_clock;

// Time as the sessions read it for their limits (idle, header, body and write
// timeouts, the reset window). It is the steady clock, which tests may move on
// by hand, so a timeout can be tried without waiting for it. A watchdog per
// connection compares the limits with Now() once every Tick().
class SessionClock {
 public:
  Clock::time_point Now() const {
    return Clock::now() + Clock::duration(skipped_.load(std::memory_order_relaxed));
  }
  Clock::duration Tick() const { return tick_; }

  // For tests: Now() jumps ahead by d, and watchdogs look every tick.
  void Skip(Clock::duration d) { skipped_.fetch_add(d.count(), std::memory_order_relaxed); }
  void SetTick(Clock::duration tick) { tick_ = tick; }

 private:
  std::atomic<Clock::duration::rep> skipped_{0};
  Clock::duration tick_ = std::chrono::seconds(1);
};

}  // namespace serverkit::http::engine
