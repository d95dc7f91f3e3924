#pragma once

#include <cstdint>
#include <utility>

namespace serverkit::http::engine {

// One HTTP/2 stream's part in its connection's BodyBudget.
struct BodyShare {
  uint64_t held = 0;      // body bytes counted against the budget
  uint64_t withheld = 0;  // body bytes not yet given back to the client as window
};

// The request bodies one HTTP/2 connection may hold in memory while they arrive or
// wait for their handlers. Flow control is the brake: a stream's window is given
// back as its body is taken, and while the connection holds more than the budget,
// no longer. One stream is exempt, the oldest still receiving its body, so that one
// can always finish and free its share; without it, streams that each hold part of
// the budget could wait on each other for ever.
class BodyBudget {
 public:
  static constexpr uint64_t kDefaultLimit = 16u << 20;

  explicit BodyBudget(uint64_t limit = kDefaultLimit) : limit_(limit) {}

  // n body bytes arrived on a stream still receiving; oldest: it is the oldest such
  // stream. They count until released. True when the stream may have the window back
  // at once; false when it is withheld, for Regrant to give back later.
  bool Arrive(BodyShare& s, uint64_t n, bool oldest) {
    s.held += n;
    held_ += n;
    if (held_ <= limit_ || oldest) return true;
    s.withheld += n;
    starved_ = true;
    return false;
  }

  // The stream's bytes no longer count: it has been answered, or is gone.
  void Release(BodyShare& s) { held_ -= std::exchange(s.held, 0); }

  // The stream's bytes leave with its request for a handler and go on counting until
  // Return(bytes), so a stream reset meanwhile frees nothing still in use.
  static uint64_t Lend(BodyShare& s) { return std::exchange(s.held, 0); }
  void Return(uint64_t bytes) { held_ -= bytes; }

  // No more body will come for the stream, so no window is owed to it.
  static void EndBody(BodyShare& s) { s.withheld = 0; }

  // Whether some stream's window is withheld: then, after shares are released, a
  // pass over the streams with Regrant gives back what the budget allows again.
  bool Starved() const { return starved_; }
  void BeginRegrant() { starved_ = false; }
  // The window to give back to s now: all it has withheld when the budget has room
  // or s is the oldest stream receiving; else 0, and it stays withheld.
  uint64_t Regrant(BodyShare& s, bool oldest) {
    if (s.withheld == 0) return 0;
    if (held_ <= limit_ || oldest) return std::exchange(s.withheld, 0);
    starved_ = true;
    return 0;
  }

  uint64_t Held() const { return held_; }

 private:
  uint64_t limit_;
  uint64_t held_ = 0;
  bool starved_ = false;
};

}  // namespace serverkit::http::engine
