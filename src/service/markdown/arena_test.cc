#include "service/markdown/arena.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace marrow::service::markdown {
namespace {

// Random allocate / grow / free traffic of the parser's kind, small and large blocks,
// each block filled with its own byte: a block that overlaps another, or loses
// content when it grows, shows as a wrong byte.
TEST(NodeArena, BlocksKeepTheirContentAndNeverOverlap) {
  struct Live {
    unsigned char* p;
    size_t size;
    unsigned char fill;
  };
  for (size_t budget : {size_t{1} << 30, size_t{4096}}) {  // the second runs out at once
    NodeArena arena(budget);
    std::mt19937 rng(7);
    std::vector<Live> live;
    auto check = [&](const Live& b) {
      for (size_t i = 0; i < b.size; ++i) ASSERT_EQ(b.p[i], b.fill) << "size " << b.size;
    };
    for (int step = 0; step < 20000; ++step) {
      const unsigned op = rng() % 10;
      if (op < 5 || live.empty()) {
        const size_t size = rng() % 4 == 0 ? rng() % 5000 : rng() % 200;
        auto* p = static_cast<unsigned char*>(arena.Allocate(size, step % 2 == 0));
        ASSERT_NE(p, nullptr);
        if (step % 2 == 0) {
          for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
        }
        const auto fill = static_cast<unsigned char>(rng());
        std::memset(p, fill, size);
        live.push_back({p, size, fill});
      } else if (op < 7) {
        Live& b = live[rng() % live.size()];
        check(b);
        const size_t grown = b.size + rng() % 3000;
        b.p = static_cast<unsigned char*>(arena.Reallocate(b.p, grown));
        ASSERT_NE(b.p, nullptr);
        check(b);
        std::memset(b.p + b.size, b.fill, grown - b.size);
        b.size = grown;
      } else {
        const size_t k = rng() % live.size();
        check(live[k]);
        arena.Release(live[k].p);
        live[k] = live.back();
        live.pop_back();
      }
    }
    for (const Live& b : live) {
      check(b);
      arena.Release(b.p);
    }
  }
}

}  // namespace
}  // namespace marrow::service::markdown
