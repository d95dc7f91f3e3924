#pragma once

// Test-only: the local time zone set for a while.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace serverkit::testing {

// Sets TZ (a POSIX rule such as kCentralEuropeRule, so tests do not depend on the
// zone database of the machine) and puts the old value back on destruction.
class ScopedTimeZone {
 public:
  static constexpr const char* kCentralEuropeRule = "CET-1CEST,M3.5.0,M10.5.0/3";

  ScopedTimeZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
  }
  explicit ScopedTimeZone(const char* tz) : ScopedTimeZone() { Set(tz); }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  static void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace serverkit::testing
