/*
 * Converts between system clock instants and RFC 3339 text. Formatting splits the instant into
 * seconds and nanoseconds and takes both the local fields and their offset from one localtime_r
 * call. Parsing checks the fixed 19-character head by position, then moves through the fraction
 * and the offset, and clamps the result in whole seconds before it converts to the clock's unit.
 */
#include "serverkit/utils/rfc3339.h"

#include <cstdint>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace serverkit::utils {

namespace {

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // A short text leaves out unset and a stray byte leaves a partial number, so out counts only
  // after a true result.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1'000'000'000);
  long nanos = static_cast<long>(ns_total % 1'000'000'000);
  // Division truncates toward zero, so an instant 1 ns before 1970 gives 0 s and -1 ns; this turns
  // it into -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign comes off first, or -12600 would split into -3 and -30 instead of 03 and 30 behind
    // one minus.
    const long a = off < 0 ? -off : off;
    out.append(fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60));
  }
  return out;
}

Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  using TimePoint = system_clock::time_point;
  auto bad = [] { return Fail("bad RFC 3339 time"); };
  int y, mo, d, h, mi, sec;
  // The length test must come before the first direct index into s.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are still checked and consumed but add nothing; .5 adds 5 *
      // 100000000.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Positive when local time is ahead of UTC, hence subtracted below: 02:30 at +02:30 is 00:00
    // UTC.
    offset = (s[pos] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + int64_t{om} * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                       int64_t{h} * 3600 + int64_t{mi} * 60 + sec - offset;
  // Clamping precedes the sum in nanoseconds, which 64 bits hold for only about 292 years either
  // side of 1970. The spare second leaves room for the fraction.
  constexpr int64_t kMaxSecs = std::numeric_limits<TimePoint::rep>::max() / 1'000'000'000 - 1;
  if (secs <= -kMaxSecs) return TimePoint::min();
  if (secs >= kMaxSecs) return TimePoint::max();
  return TimePoint(duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace serverkit::utils
