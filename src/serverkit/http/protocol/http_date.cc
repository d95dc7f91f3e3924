/*
 * Converts between time_t and HTTP date text, in UTC and independent of the locale. Both
 * formatting functions share one writer that fills a 64-byte buffer; one copies the text into a
 * new string, the other keeps it in a per-thread cache. Parsing tries three layouts in turn, each
 * with a fresh cursor over the same trimmed text, and the first that matches to the end has its
 * fields range-checked before conversion.
 */
#include "serverkit/http/protocol/http_date.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

// Indexed by tm_wday, which counts from Sunday as 0, so the order must not change.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The index is tm_mon, 0 for January, both when writing and when reading.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A forward-only reader over the date text; every step fails the whole parse.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    // substr clamps to what is left, so a text shorter than lit just compares unequal. On a
    // mismatch the cursor stays put, which lets OneOf try name after name.
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool Digits(size_t n, int& out) {
    if (s_.size() < n) return false;
    // The value is built aside, so a failure leaves both out and the cursor untouched. Callers ask
    // for at most 4 digits, so v cannot overflow.
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        if (index != nullptr) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Checks the shape only: "24:00:00" passes here and is refused in toTime.
  bool Time(std::tm& tm) {
    return Digits(2, tm.tm_hour) && Literal(":") && Digits(2, tm.tm_min) && Literal(":") &&
           Digits(2, tm.tm_sec);
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// timegm would silently normalise a date such as 31 April to 1 May, so the ranges are checked
// first. Negative values need no check because Digits takes no sign, and tm_mon is already a valid
// index from OneOf. A leap second, 60, is refused.
std::optional<time_t> toTime(std::tm& tm) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = tm.tm_year + 1900;
  // For February 2020 this is 28 + 1 = 29; for 2019 it stays 28, so 29 Feb 2019 is refused.
  const int days = kMonthDays[tm.tm_mon] + (tm.tm_mon == 1 && isLeap(year) ? 1 : 0);
  if (tm.tm_mday < 1 || tm.tm_mday > days || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  return ::timegm(&tm);
}

// Writes the IMF-fixdate of t into out; its length. 64 bytes hold any year.
size_t writeHttpDate(time_t t, std::span<char, 64> out) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // By hand rather than strftime: the names must not follow the locale.
  const auto written = fmt::format_to_n(
      out.data(), out.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday],
      tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // format_to_n reports the length the whole text would need, even if it cut the output, so the
  // count is capped at the buffer.
  return std::min(written.size, out.size());
}

}  // namespace

std::string FormatHttpDate(time_t t) {
  std::array<char, 64> buf;
  return std::string(buf.data(), writeHttpDate(t, buf));
}

std::string_view HttpDateNow() {
  thread_local time_t cached_second = 0;
  thread_local std::array<char, 64> buf;
  thread_local size_t len = 0;
  const time_t now = ::time(nullptr);
  // The length test forces the first call on a thread to format. Comparing with != also renews the
  // text when the clock is set back.
  if (now != cached_second || len == 0) {
    len = writeHttpDate(now, buf);
    cached_second = now;
  }
  return {buf.data(), len};
}

std::optional<time_t> ParseHttpDate(std::string_view text) {
  text = utils::TrimBlanks(text);
  // Shared by the three attempts. A failed one may leave fields behind, but a layout that matches
  // in full has set each field that toTime reads.
  std::tm tm{};
  int year = 0;
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Cursor c(text);
    // The && chain runs left to right and stops at the first mismatch, so its order is the layout
    // itself. Once a layout matches, the result of toTime is final, even when it is nullopt.
    if (c.OneOf(kDays) && c.Literal(", ") && c.Digits(2, tm.tm_mday) && c.Literal(" ") &&
        c.OneOf(kMonths, &tm.tm_mon) && c.Literal(" ") && c.Digits(4, year) && c.Literal(" ") &&
        c.Time(tm) && c.Literal(" GMT") && c.Done()) {
      tm.tm_year = year - 1900;
      return toTime(tm);
    }
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Cursor c(text);
    if (c.OneOf(kLongDays) && c.Literal(", ") && c.Digits(2, tm.tm_mday) && c.Literal("-") &&
        c.OneOf(kMonths, &tm.tm_mon) && c.Literal("-") && c.Digits(2, year) && c.Literal(" ") &&
        c.Time(tm) && c.Literal(" GMT") && c.Done()) {
      // tm_year counts from 1900: "94" stays 94 for 1994, while "15" becomes 115 for 2015.
      tm.tm_year = year < 70 ? year + 100 : year;
      return toTime(tm);
    }
  }
  {
    // asctime: "Sun Nov  6 08:49:37 1994"
    Cursor c(text);
    if (c.OneOf(kDays) && c.Literal(" ") && c.OneOf(kMonths, &tm.tm_mon) && c.Literal(" ")) {
      // asctime pads a one-digit day with a blank. If a second blank follows the month, one digit
      // is left to read; otherwise two, so "Nov  6" and "Nov 06" both give 6.
      const bool day_ok = c.Literal(" ") ? c.Digits(1, tm.tm_mday) : c.Digits(2, tm.tm_mday);
      if (day_ok && c.Literal(" ") && c.Time(tm) && c.Literal(" ") && c.Digits(4, year) &&
          c.Done()) {
        tm.tm_year = year - 1900;
        return toTime(tm);
      }
    }
  }
  return std::nullopt;
}

}  // namespace serverkit::http
