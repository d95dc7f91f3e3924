#include "serverkit/utils/lru_cache.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace serverkit::utils {
namespace {

using Cache = LruCache<std::string, std::string>;

std::shared_ptr<const std::string> value(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// "a b c" for the keys present, in the order given.
std::string present(Cache& cache, std::initializer_list<const char*> keys) {
  std::string out;
  for (const char* k : keys) {
    if (cache.Get(k) == nullptr) continue;
    if (!out.empty()) out += ' ';
    out += k;
  }
  return out;
}

TEST(LruCache, EvictsLeastRecentlyUsedFirstAndGetRefreshes) {
  Cache cache(100);
  cache.Put("a", value("A"), 40);
  cache.Put("b", value("B"), 40);
  ASSERT_NE(cache.Get("a"), nullptr);  // b is now the least recently used
  cache.Put("c", value("C"), 40);
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_EQ(*cache.Get("a"), "A");
  EXPECT_EQ(*cache.Get("c"), "C");
  EXPECT_EQ(cache.Bytes(), 80u);
  EXPECT_EQ(cache.Size(), 2u);

  // One large value pushes out as many of the oldest as it needs: a, then c.
  cache.Put("d", value("D"), 60);
  cache.Put("e", value("E"), 90);
  EXPECT_EQ(present(cache, {"a", "c", "d", "e"}), "e");
  EXPECT_EQ(cache.Bytes(), 90u);
}

TEST(LruCache, ReplacingAKeyChargesItsNewSize) {
  Cache cache(100);
  cache.Put("a", value("A1"), 30);
  cache.Put("b", value("B"), 30);
  cache.Put("a", value("A2"), 70);  // replaces, and a is now the most recent
  EXPECT_EQ(*cache.Get("a"), "A2");
  EXPECT_EQ(cache.Bytes(), 100u);
  EXPECT_EQ(cache.Size(), 2u);
  cache.Put("b", value("B2"), 31);  // 101 bytes: the older a goes
  EXPECT_EQ(present(cache, {"a", "b"}), "b");
  EXPECT_EQ(cache.Bytes(), 31u);
}

TEST(LruCache, KeepsNothingLargerThanTheBudget) {
  Cache cache(100);
  cache.Put("a", value("A"), 50);
  cache.Put("big", value("BIG"), 101);
  EXPECT_EQ(cache.Get("big"), nullptr);
  EXPECT_NE(cache.Get("a"), nullptr);  // what was there stays
  cache.Put("a", value("A2"), 101);    // and an oversize replacement leaves no stale value
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Bytes(), 0u);
  cache.Put("full", value("F"), 100);  // exactly the budget fits
  EXPECT_NE(cache.Get("full"), nullptr);

  Cache none(0);
  none.Put("a", value("A"), 0);
  none.Put("b", value("B"), 1);
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_EQ(none.Get("a"), nullptr);
}

TEST(LruCache, EvictedValueStaysAliveForItsHolderAndClearEmpties) {
  Cache cache(10);
  cache.Put("a", value("A"), 10);
  const auto held = cache.Get("a");
  cache.Put("b", value("B"), 10);
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(*held, "A");
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
  cache.Put("c", value("C"), 10);
  EXPECT_NE(cache.Get("c"), nullptr);
}

TEST(LruCache, StaysConsistentUnderConcurrentUse) {
  LruCache<int, int> cache(1000);
  const auto work = [&cache](int seed) {
    for (int i = 0; i < 20000; ++i) {
      const int key = (i * 7 + seed) % 300;
      if (auto v = cache.Get(key)) {
        EXPECT_EQ(*v, key);
      } else {
        cache.Put(key, std::make_shared<const int>(key), 1 + key % 10);
      }
    }
  };
  std::thread other(work, 1);
  work(2);
  other.join();
  EXPECT_LE(cache.Bytes(), 1000u);
  size_t bytes = 0;
  for (int key = 0; key < 300; ++key) {
    if (cache.Get(key) != nullptr) bytes += 1 + key % 10;
  }
  EXPECT_EQ(bytes, cache.Bytes());
}

}  // namespace
}  // namespace serverkit::utils
