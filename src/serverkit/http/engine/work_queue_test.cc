#include "serverkit/http/engine/work_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

namespace serverkit::http::engine {
namespace {

using namespace std::chrono_literals;

TEST(WorkQueue, EveryTaskRunsOnceWhoeverPostsIt) {
  boost::asio::thread_pool pool(3);
  WorkQueue queue(pool);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::atomic<int>> runs(size_t{kThreads} * kEach);
  std::vector<std::thread> posters;
  posters.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue.Post([&runs, n = t * kEach + i] { ++runs[n]; });
    });
  }
  for (auto& p : posters) p.join();
  pool.join();
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << i;
}

// A task that blocks holds up no other while the pool has a thread to spare.
TEST(WorkQueue, ASlowTaskDoesNotHoldUpTheNext) {
  boost::asio::thread_pool pool(2);
  WorkQueue queue(pool);
  std::promise<void> release;
  auto released = release.get_future().share();
  queue.Post([released] { released.wait_for(10s); });
  std::promise<void> ran;
  auto done = ran.get_future();
  queue.Post([&ran] { ran.set_value(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  release.set_value();
  pool.join();
}

// What a task holds goes with it once it has run, outside the queue's lock: here its
// last owner's destructor posts again, which would deadlock inside the lock.
TEST(WorkQueue, ATaskLetsGoOfWhatItHoldsBeforeTheNext) {
  boost::asio::thread_pool pool(1);
  WorkQueue queue(pool);
  std::promise<void> posted_from_destructor;
  auto done = posted_from_destructor.get_future();
  struct PostsWhenGone {
    PostsWhenGone(WorkQueue& q, std::promise<void>& d) : queue(&q), done(&d) {}
    ~PostsWhenGone() {
      queue->Post([d = done] { d->set_value(); });
    }
    WorkQueue* queue;
    std::promise<void>* done;
  };
  auto holder = std::make_shared<PostsWhenGone>(queue, posted_from_destructor);
  queue.Post([h = std::move(holder)] {});
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  pool.join();
}

}  // namespace
}  // namespace serverkit::http::engine
