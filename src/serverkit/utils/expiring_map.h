#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace serverkit::utils {

// A map from text to text whose entries disappear a fixed time after they were set.
//
// Every Set starts a one-shot timer that calls Del(key, value) when the time to live
// has passed; Del removes the entry only while it still holds that value, so the
// timer of an earlier Set leaves a newer, different value alone. Timers cannot be
// cancelled.
//
// All timers live in one min-heap served by one thread, started with the first Set.
// The number of pending timers is capped: past the cap the timer due first fires at
// once. Every stored entry has a pending timer, so the cap bounds the entries as well.
class ExpiringMap {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  static constexpr size_t kDefaultMaxPending = 100'000;

  explicit ExpiringMap(Clock::duration ttl, size_t max_pending = kDefaultMaxPending);
  // For tests: time comes from now, no thread runs, and due timers fire only when
  // ExpireDue is called.
  ExpiringMap(Clock::duration ttl, size_t max_pending, NowFunc now);
  ~ExpiringMap();

  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;

  void Set(std::string key, std::string value);
  // The value and whether the key was present.
  std::pair<std::string, bool> Get(std::string_view key) const;
  // Removes key only if it holds exactly value.
  void Del(std::string_view key, std::string_view value);

  size_t Size() const;
  size_t PendingTimers() const;
  // Fires every timer whose time has come.
  void ExpireDue();

 private:
  struct Timer {
    Clock::time_point due;
    uint64_t seq;  // keeps timers with the same due time in the order they were set
    std::string key;
    std::string value;
  };
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  void startTimer(std::string key, std::string value);
  void fire(std::vector<Timer>& due);
  void run();

  const Clock::duration ttl_;
  const size_t max_pending_;
  const NowFunc now_;
  const bool threaded_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> m_;

  mutable std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::vector<Timer> heap_;  // a min-heap by due time under Later
  uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// An empty map whose entries live for ttl.
std::unique_ptr<ExpiringMap> NewExpiringMap(ExpiringMap::Clock::duration ttl);

}  // namespace serverkit::utils
