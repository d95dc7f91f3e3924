#include "serverkit/http/body_stream.h"

#include <utility>

namespace serverkit::http {

// A wake-up holds the consumer's connection: it is let go of outside the lock, since
// letting go of the last hold ends the connection, which cancels the stream.
bool BodyStream::Write(std::string_view data) {
  std::function<void()> dropped;
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    if (!room_.wait_for(lock, idle_limit_,
                        [this] { return cancelled_ || pending_.size() < capacity_; })) {
      cancelled_ = true;
      dropped.swap(wake_);
      lock.unlock();
      return false;
    }
    if (cancelled_ || finished_ || aborted_) return false;
    const size_t n = std::min(data.size(), capacity_ - pending_.size());
    pending_.append(data.substr(0, n));
    data.remove_prefix(n);
    wakeConsumer(lock);
  }
  return !cancelled_;
}

void BodyStream::Finish() {
  std::unique_lock lock(mu_);
  if (aborted_) return;
  finished_ = true;
  wakeConsumer(lock);
}

void BodyStream::Abort() {
  std::unique_lock lock(mu_);
  if (finished_) return;
  aborted_ = true;
  wakeConsumer(lock);
}

bool BodyStream::Cancelled() const {
  const std::lock_guard lock(mu_);
  return cancelled_;
}

BodyStream::Take BodyStream::TakeOr(std::string& out, std::function<void()> wake) {
  std::unique_lock lock(mu_);
  if (aborted_) return Take::kAborted;
  if (!pending_.empty()) {
    out.clear();
    out.swap(pending_);
    lock.unlock();
    room_.notify_all();
    return Take::kData;
  }
  if (finished_) return Take::kEnd;
  wake.swap(wake_);  // the one before, if any, goes with the argument, after the lock
  lock.unlock();
  return Take::kWait;
}

void BodyStream::Cancel() {
  std::function<void()> dropped;
  {
    const std::lock_guard lock(mu_);
    cancelled_ = true;
    dropped.swap(wake_);
  }
  room_.notify_all();
}

void BodyStream::wakeConsumer(std::unique_lock<std::mutex>& lock) {
  std::function<void()> wake;
  wake.swap(wake_);
  if (!wake) return;
  lock.unlock();
  wake();
  wake = nullptr;
  lock.lock();
}

}  // namespace serverkit::http
