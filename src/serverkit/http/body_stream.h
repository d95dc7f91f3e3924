#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace serverkit::http {

// A response body of a length not known in advance, made while it is sent: a
// producer, on a thread of its own, writes pieces into it; the engine takes them and
// sends them (HTTP/1.1: the chunked transfer coding, or the bytes until the connection
// closes for HTTP/1.0; HTTP/2: DATA frames) until the producer finishes it. At most
// `capacity` bytes wait at any time, so a body of any length costs that much memory.
//
// A body the producer aborts is cut short on the wire (the connection closed, the
// stream reset), so no client takes it for complete. A client that goes away cancels
// it: every Write from then on returns false, and the producer stops.
class BodyStream {
 public:
  // A Write that finds no room for idle_limit gives up as if cancelled: a consumer
  // that takes nothing for that long is gone, whether or not it said so (an answer
  // dropped on its way to a connection that closed meanwhile).
  explicit BodyStream(size_t capacity = size_t{1} << 20,
                      std::chrono::seconds idle_limit = std::chrono::seconds(300))
      : capacity_(capacity), idle_limit_(idle_limit) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // --- the producer's side, from any thread ---

  // Adds data, waiting while capacity bytes are waiting already; false once the body
  // is cancelled (nothing more will be sent) or ended, or after idle_limit without room.
  bool Write(std::string_view data);
  // The body is complete.
  void Finish();
  // The body cannot be completed.
  void Abort();
  // Whether the consumer is gone.
  bool Cancelled() const;

  // --- the engine's side ---

  enum class Take {
    kData,     // out holds the next bytes
    kWait,     // nothing yet: wake is called once, from the producer's thread, when there is
    kEnd,      // the body is complete and all of it taken
    kAborted,  // the producer gave up: the response must be cut short
  };
  // Moves what waits into out (which it replaces).
  Take TakeOr(std::string& out, std::function<void()> wake);
  // The consumer is gone (the response is not sent, or no longer): Writes fail from
  // now on, and a wake-up not yet called is dropped.
  void Cancel();

 private:
  // Calls the wake-up, if one waits, outside the lock.
  void wakeConsumer(std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  const std::chrono::seconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable room_;  // the producer waits for the engine to take
  std::string pending_;
  std::function<void()> wake_;
  bool finished_ = false;
  bool aborted_ = false;
  bool cancelled_ = false;
};

}  // namespace serverkit::http
