#include "serverkit/http/engine/work_queue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace serverkit::http::engine {

void WorkQueue::Post(Task task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (free_ == 0) wake();
}

void WorkQueue::wake() {
  ++free_;
  boost::asio::post(pool_, [this] { drain(); });
}

namespace {

// Runs a task and lets go of it, and of all it holds, before the queue is locked again.
void run(Task task) { task(); }

}  // namespace

void WorkQueue::drain() {
  std::unique_lock lock(mu_);
  while (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    --free_;
    // Busy from here on: if more tasks wait, someone else must be free for them.
    if (!tasks_.empty() && free_ == 0) wake();
    lock.unlock();
    run(std::move(task));
    lock.lock();
    ++free_;
  }
  --free_;
}

}  // namespace serverkit::http::engine
