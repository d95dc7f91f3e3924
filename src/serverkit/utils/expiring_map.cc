/*
 * Keeps string pairs that disappear once their time to live is over. Set stores the value under
 * mu_ and then pushes a timer onto a heap under timer_mu_; due timers are taken off the heap and
 * fired through Del, by the background thread, by ExpireDue, or by Set itself when the heap is
 * over its cap. The two mutexes are never held together, so they need no lock order. Overwriting
 * or deleting an entry leaves its timer in the heap.
 */
#include "serverkit/utils/expiring_map.h"

#include <algorithm>

namespace serverkit::utils {

// A cap of 0 becomes 1: otherwise startTimer would empty the heap and then read its front.
ExpiringMap::ExpiringMap(Clock::duration ttl, size_t max_pending)
    : ttl_(ttl),
      max_pending_(std::max<size_t>(max_pending, 1)),
      now_(Clock::now),
      threaded_(true) {}

// With a caller's clock no thread is started, so due entries stay until ExpireDue is called.
ExpiringMap::ExpiringMap(Clock::duration ttl, size_t max_pending, NowFunc now)
    : ttl_(ttl),
      max_pending_(std::max<size_t>(max_pending, 1)),
      now_(std::move(now)),
      threaded_(false) {}

ExpiringMap::~ExpiringMap() {
  {
    // Set under the lock so that run cannot miss the change between testing stopping_ and starting
    // to wait. Timers still pending are dropped unfired.
    std::lock_guard lock(timer_mu_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExpiringMap::Set(std::string key, std::string value) {
  {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      m_.emplace(key, value);
    } else {
      it->second = value;
    }
  }
  // As with a timer per entry, the timer starts once the lock is released.
  startTimer(std::move(key), std::move(value));
}

std::pair<std::string, bool> ExpiringMap::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return {std::string(), false};
  return {it->second, true};
}

void ExpiringMap::Del(std::string_view key, std::string_view value) {
  std::unique_lock lock(mu_);
  auto it = m_.find(key);
  // The value tells a stale timer from a current one: after "a" is replaced by "b", the timer for
  // "a" finds "b" and leaves it. Setting the same value again does not extend its life, as the
  // older timer still matches.
  if (it != m_.end() && it->second == value) m_.erase(it);
}

size_t ExpiringMap::Size() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

// Counts timers, not entries, so it can exceed Size after overwrites and deletions.
size_t ExpiringMap::PendingTimers() const {
  std::lock_guard lock(timer_mu_);
  return heap_.size();
}

void ExpiringMap::startTimer(std::string key, std::string value) {
  std::vector<Timer> overflow;
  bool wake = false;
  {
    std::lock_guard lock(timer_mu_);
    heap_.push_back(Timer{now_() + ttl_, next_seq_++, std::move(key), std::move(value)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    // Past the cap the timer due first fires now rather than letting memory grow.
    while (heap_.size() > max_pending_) {
      // With a cap of 2 and timers due at 10, 20 and 30, the one due at 10 is taken out and its
      // entry goes early.
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      overflow.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
    wake = heap_.front().seq == next_seq_ - 1;  // the new timer is the next one due
    // Started under timer_mu_, so two concurrent first calls cannot both create the thread.
    if (threaded_ && !thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
  }
  if (wake) timer_cv_.notify_one();
  fire(overflow);
}

void ExpiringMap::fire(std::vector<Timer>& due) {
  for (const Timer& t : due) Del(t.key, t.value);
  due.clear();
}

void ExpiringMap::ExpireDue() {
  std::vector<Timer> due;
  {
    std::lock_guard lock(timer_mu_);
    const Clock::time_point now = now_();
    while (!heap_.empty() && heap_.front().due <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      due.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
  }
  fire(due);
}

void ExpiringMap::run() {
  std::vector<Timer> due;
  std::unique_lock lock(timer_mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    const Clock::time_point next = heap_.front().due;
    if (Clock::now() < next) {
      // A new earliest timer or the destructor can end this wait early, so the loop starts over
      // and reads the front again.
      timer_cv_.wait_until(lock, next);
      continue;
    }
    const Clock::time_point now = Clock::now();
    while (!heap_.empty() && heap_.front().due <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      due.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
    // Del takes the map's lock; never hold the timer lock meanwhile.
    lock.unlock();
    fire(due);
    lock.lock();
  }
}

std::unique_ptr<ExpiringMap> NewExpiringMap(ExpiringMap::Clock::duration ttl) {
  return std::make_unique<ExpiringMap>(ttl);
}

}  // namespace serverkit::utils
