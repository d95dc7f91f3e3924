#pragma once

// Included by the two session files only: it brings in Asio.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "serverkit/http/engine/exchange.h"
#include "serverkit/http/engine/work_queue.h"

namespace serverkit::http::engine {

// How both sessions run a blocking request: its chain runs on the worker pool, and
// the answer comes back to the connection's own thread, which alone touches the
// connection. A Job carries the request (`exchange`, anything that points to an
// Exchange) and, on its way back, `response`. Answers that gather while the
// connection's thread is busy come back together, in one post.
template <class Job>
class PoolHandOff {
 public:
  // On the connection's thread. owner keeps the session alive until its answer is
  // taken; once it is back, owner->TakeAnswers() runs on owner->Executor() and calls
  // Take(). The form goes on the pool, as soon as the answer is made, so its temporary
  // files are removed off the I/O threads.
  template <class Owner>
  void Run(WorkQueue& work, std::shared_ptr<Owner> owner, Job job) {
    work.Post([this, owner = std::move(owner), job = std::move(job)]() mutable {
      job.response = job.exchange->Answer();
      job.exchange->ReleaseForm();
      bool first = false;
      {
        std::lock_guard lock(mu_);
        first = answered_.empty();
        answered_.push_back(std::move(job));
      }
      if (first) {
        auto executor = owner->Executor();
        boost::asio::post(executor, [owner = std::move(owner)] { owner->TakeAnswers(); });
      }
    });
  }

  // On the connection's thread: the answers back since the last call.
  std::vector<Job> Take() {
    std::vector<Job> done;
    std::lock_guard lock(mu_);
    done.swap(answered_);
    return done;
  }

 private:
  std::mutex mu_;
  std::vector<Job> answered_;
};

}  // namespace serverkit::http::engine
