#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace serverkit::utils {

// A thread-safe cache that keeps the most recently used values within a budget of
// bytes. Each value is stored with the size the caller charges for it; when the total
// passes the budget, the least recently used values are dropped until it fits.
//
// Values are shared: a value dropped from the cache stays alive for whoever still
// holds it. Every operation takes one lock and constant time on average.
template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(size_t budget_bytes) : budget_(budget_bytes) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value under key, now the most recently used; null when absent.
  std::shared_ptr<const Value> Get(const Key& key) {
    std::lock_guard lock(mu_);
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Stores value under key as the most recently used, replacing what key held, and
  // drops the least recently used values until the total fits the budget. A value
  // charged more than the whole budget is not kept (and key then holds nothing); a
  // budget of 0 keeps nothing at all.
  void Put(const Key& key, std::shared_ptr<const Value> value, size_t bytes) {
    std::lock_guard lock(mu_);
    if (const auto it = index_.find(key); it != index_.end()) eraseLocked(it);
    if (budget_ == 0 || bytes > budget_) return;
    order_.push_front(Item{key, std::move(value), bytes});
    index_.emplace(key, order_.begin());
    bytes_ += bytes;
    while (bytes_ > budget_) eraseLocked(index_.find(order_.back().key));
  }

  // The bytes charged for all values held.
  size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  // How many values are held.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

  void Clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

 private:
  struct Item {
    Key key;
    std::shared_ptr<const Value> value;
    size_t bytes;
  };
  using Order = std::list<Item>;  // most recently used first
  using Index = std::unordered_map<Key, typename Order::iterator, Hash>;

  void eraseLocked(typename Index::iterator it) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
  }

  const size_t budget_;
  mutable std::mutex mu_;
  Order order_;
  Index index_;
  size_t bytes_ = 0;
};

}  // namespace serverkit::utils
