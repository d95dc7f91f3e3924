#include "serverkit/log/line_sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace serverkit::log {

namespace {

std::atomic<uint64_t> nextSinkId{1};

// How long the writer gathers lines after a pass before it looks again.
constexpr std::chrono::milliseconds kGather{2};

}  // namespace

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor someone else made non-blocking: wait for room as a blocking one
      // would, rather than lose the rest of a line.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // nowhere left to report a failing log stream
  }
}

LineSink::LineSink(int fd, std::string name, std::mutex* fd_mu, size_t per_thread_bytes)
    : id_(nextSinkId.fetch_add(1, std::memory_order_relaxed)),
      fd_(fd),
      name_(std::move(name)),
      fd_mu_(fd_mu),
      per_thread_bytes_(per_thread_bytes),
      writer_([this] { run(); }) {}

LineSink::~LineSink() {
  Flush();
  {
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  wake_cv_.notify_one();
  hurry_cv_.notify_one();
  writer_.join();
}

LineSink::Buffer& LineSink::threadBuffer() {
  // One buffer per thread and sink. A thread keeps only the buffer of the sink it
  // wrote to last; going back to another sink gives it a fresh one there, and the
  // writer drops a buffer that nobody holds once it is empty.
  thread_local uint64_t sink_id = 0;
  thread_local std::shared_ptr<Buffer> buffer;
  if (sink_id != id_) {
    buffer = std::make_shared<Buffer>();
    std::lock_guard lock(registry_mu_);
    buffers_.push_back(buffer);
    sink_id = id_;
  }
  return *buffer;
}

void LineSink::Write(std::string_view lines) {
  Buffer& b = threadBuffer();
  bool was_empty = false;
  {
    std::lock_guard lock(b.mu);
    was_empty = b.lines.empty();
    if (!was_empty && b.lines.size() + lines.size() > per_thread_bytes_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      unreported_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    b.lines.append(lines);
  }
  // A buffer that already held lines has woken the writer already.
  if (was_empty) wake();
}

void LineSink::wake() {
  bool waiting = false;
  {
    std::lock_guard lock(wake_mu_);
    pending_ = true;
    waiting = writer_waiting_;
  }
  // A writer that is busy, or gathering, looks at pending_ before it waits again.
  if (waiting) wake_cv_.notify_one();
}

void LineSink::Flush() {
  std::unique_lock lock(wake_mu_);
  const uint64_t ticket = ++flush_wanted_;
  wake_cv_.notify_one();
  hurry_cv_.notify_one();
  flushed_cv_.wait(lock, [&] { return flush_done_ >= ticket; });
}

void LineSink::run() {
  std::unique_lock lock(wake_mu_);
  for (;;) {
    writer_waiting_ = true;
    wake_cv_.wait(lock, [&] { return pending_ || stopping_ || flush_wanted_ != flush_done_; });
    writer_waiting_ = false;
    const bool stopping = stopping_;
    // Everything handed over before these flush requests is in a buffer by now, so
    // the pass below writes it.
    const uint64_t serving = flush_wanted_;
    pending_ = false;
    lock.unlock();
    drain();
    lock.lock();
    flush_done_ = serving;
    flushed_cv_.notify_all();
    if (stopping) return;
    // The first line after a quiet spell goes out at once. Under load, the lines of
    // the next moment are gathered for one pass instead of each waking the writer: a
    // wake-up per request costs the I/O threads more than the line itself.
    hurry_cv_.wait_for(lock, kGather, [&] { return stopping_ || flush_wanted_ != flush_done_; });
  }
}

void LineSink::drain() {
  {
    std::lock_guard lock(registry_mu_);
    snapshot_ = buffers_;
  }
  // The registry lock is not held while writing: a thread's first line must not wait
  // on the descriptor either.
  for (const auto& b : snapshot_) {
    {
      std::lock_guard lock(b->mu);
      spare_.swap(b->lines);
    }
    if (spare_.empty()) continue;
    writeOut(spare_);
    spare_.clear();
  }
  snapshot_.clear();
  if (const uint64_t n = unreported_.exchange(0, std::memory_order_relaxed); n != 0) {
    writeOut(fmt::format("[MKB-debug] [WARNING] {}: {} {} dropped, the output did not keep up.\n",
                         name_, n, n == 1 ? "line" : "lines"));
  }
  // Buffers of threads that have gone (or moved to another sink) leave once empty.
  std::lock_guard lock(registry_mu_);
  std::erase_if(buffers_, [](const std::shared_ptr<Buffer>& b) {
    if (b.use_count() != 1) return false;
    std::lock_guard buffer_lock(b->mu);
    return b->lines.empty();
  });
}

void LineSink::writeOut(std::string_view data) {
  if (fd_mu_ == nullptr) return WriteAll(fd_, data);
  std::lock_guard lock(*fd_mu_);
  WriteAll(fd_, data);
}

}  // namespace serverkit::log
