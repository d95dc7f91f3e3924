#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace serverkit::log {

// Whole lines handed to a descriptor without the caller ever waiting on it: each
// thread appends to a buffer of its own and one writer thread empties the buffers
// into the descriptor. A slow reader (a full pipe, a stalled terminal) holds up only
// the writer thread.
//
// Memory is bounded: a thread's buffer takes a line only while it holds fewer than
// per_thread_bytes (an empty buffer always takes one line). A line that does not fit
// is dropped and counted, and once the writer has written what it had, it writes a
// notice naming how many lines were dropped. Lines are written whole and in the order
// each thread handed them over; lines of different threads have no order among them.
class LineSink {
 public:
  static constexpr size_t kDefaultPerThreadBytes = size_t{128} * 1024;

  // name says whose lines are dropped in the notice ("Request log"). When fd_mu is
  // given it is held around every write, so that other writers of the descriptor that
  // hold it too never interleave with these lines.
  LineSink(int fd, std::string name, std::mutex* fd_mu = nullptr,
           size_t per_thread_bytes = kDefaultPerThreadBytes);
  // Writes out what is buffered, then stops the writer thread.
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  // Hands over one or more whole lines ("\n" included); never waits on the descriptor.
  void Write(std::string_view lines);
  // Returns once everything handed over before the call is written, however long the
  // descriptor takes.
  void Flush();
  // Lines dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Buffer {
    std::mutex mu;
    std::string lines;
  };

  Buffer& threadBuffer();
  void wake();
  void run();
  // One pass: empties every buffer into the descriptor, then reports drops.
  void drain();
  void writeOut(std::string_view data);

  const uint64_t id_;
  const int fd_;
  const std::string name_;
  std::mutex* const fd_mu_;
  const size_t per_thread_bytes_;

  std::mutex registry_mu_;
  std::vector<std::shared_ptr<Buffer>> buffers_;
  std::vector<std::shared_ptr<Buffer>> snapshot_;  // the writer's, reused every pass
  std::string spare_;                              // the writer's, swapped with buffers

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> unreported_{0};

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::condition_variable flushed_cv_;
  // Ends the writer's gathering pause early, for a flush or the end.
  std::condition_variable hurry_cv_;
  bool pending_ = false;
  // The writer waits for lines: only then does handing one over wake it.
  bool writer_waiting_ = false;
  bool stopping_ = false;
  uint64_t flush_wanted_ = 0;
  uint64_t flush_done_ = 0;

  std::thread writer_;  // last: starts once everything above is in place
};

// Writes all of data to fd, waiting for the descriptor as long as it takes (also when
// it is non-blocking); gives up only on an error other than an interruption.
void WriteAll(int fd, std::string_view data);

}  // namespace serverkit::log
