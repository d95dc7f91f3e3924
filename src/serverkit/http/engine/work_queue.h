#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace serverkit::http::engine {

// A move-only piece of work (what std::move_only_function is in C++23).
class Task {
 public:
  template <class F>
  Task(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit on purpose
  void operator()() { impl_->Run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void Run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Blocking work for the worker pool, with as few thread wake-ups as the work allows.
// Handing each request to the pool on its own wakes a sleeping thread per request,
// which costs more than a fast handler; here tasks wait in one queue, and a pool
// thread is woken only when tasks wait and no woken thread is free to take them. A
// slow task holds up no other: whenever tasks wait, a thread that is not inside a
// task is on its way to them (as long as the pool has threads to spare).
class WorkQueue {
 public:
  explicit WorkQueue(boost::asio::thread_pool& pool) : pool_(pool) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Thread-safe.
  void Post(Task task);

 private:
  void wake();  // with mu_ held
  void drain();

  boost::asio::thread_pool& pool_;
  std::mutex mu_;
  std::deque<Task> tasks_;
  // Pool jobs woken to take tasks that are not inside one: posted and not yet
  // started, or between two tasks.
  size_t free_ = 0;
};

}  // namespace serverkit::http::engine
