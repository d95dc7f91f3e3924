#pragma once

// Included by the two session files only: it brings in Asio.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "serverkit/http/engine/session_clock.h"

namespace serverkit::http::engine {

// Checks a connection's time limits once every tick of the session clock. It is one
// timer per connection, never re-set as the connection moves from one phase to the
// next: a phase change only records a time, which costs nothing, and the watchdog
// notices within a tick that a limit has passed.
class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& executor, const SessionClock& clock)
      : timer_(executor), clock_(&clock) {}

  // Calls owner->OnWatchdog() once a tick, for as long as it returns true and Stop()
  // has not been called. owner is kept alive in between.
  template <class Owner>
  void Start(std::shared_ptr<Owner> owner) {
    timer_.expires_after(clock_->Tick());
    timer_.async_wait([this, owner = std::move(owner)](boost::system::error_code ec) mutable {
      if (ec) return;
      if (owner->OnWatchdog()) Start(std::move(owner));
    });
  }
  void Stop() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
  const SessionClock* clock_;
};

}  // namespace serverkit::http::engine
