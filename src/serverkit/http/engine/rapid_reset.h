#pragma once

#include <chrono>

#include "serverkit/http/engine/session_clock.h"

namespace serverkit::http::engine {

// Counts the RST_STREAM frames an HTTP/2 client sends. Opening a stream and
// resetting it at once costs the client two small frames and the server the whole
// request set-up, so a client that does it fast enough can keep a server busy while
// never holding more than a few streams open. Past the limit within one window the
// connection ends (GOAWAY with ENHANCE_YOUR_CALM).
class RapidResetCounter {
 public:
  static constexpr int kLimit = 200;
  static constexpr std::chrono::seconds kWindow{10};

  explicit RapidResetCounter(const SessionClock& clock)
      : clock_(&clock), window_start_(clock.Now()) {}

  // One more reset from the client. True once more than kLimit came within one
  // window; windows follow each other from the connection's start, a new one
  // beginning with the first reset after the last one ended.
  bool Count() {
    const auto now = clock_->Now();
    if (now - window_start_ >= kWindow) {
      window_start_ = now;
      resets_ = 0;
    }
    return ++resets_ > kLimit;
  }

 private:
  const SessionClock* clock_;
  Clock::time_point window_start_;
  int resets_ = 0;
};

}  // namespace serverkit::http::engine
