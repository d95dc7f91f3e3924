/*
 * Turns a "Range" value and a file size into start and length pairs, or into the reason why there
 * are none. The unit is checked first, then each comma-separated member is parsed and cut to the
 * size, and last the lengths are added up. Callers must look at kind before ranges: a malformed
 * member ends the parse at once, and ranges read before it may still be in the result.
 */
#include "serverkit/http/protocol/byte_ranges.h"

#include <algorithm>
#include <limits>

#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

// A run of digits; a value past 64 bits saturates, which still compares correctly
// with any file size.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!utils::IsAsciiDigit(c)) return false;
    const auto d = static_cast<uint64_t>(c - '0');
    // v * 10 + d would overflow exactly when v is above (max - d) / 10. Once at the maximum, v
    // stays there whatever digits follow, though a later non-digit still fails the parse.
    v = v > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max()
                                                            : v * 10 + d;
  }
  out = v;
  return true;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return utils::IsAsciiAlnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace

RangeRequest ParseByteRanges(std::string_view value, uint64_t size) {
  RangeRequest out;
  value = utils::TrimBlanks(value);
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || !isToken(value.substr(0, eq))) {
    out.kind = RangeRequest::kMalformed;
    return out;
  }
  if (!utils::EqualsFoldAscii(value.substr(0, eq), "bytes")) return out;  // another unit: ignored

  std::string_view set = value.substr(eq + 1);
  size_t specs = 0;
  while (true) {
    const auto comma = set.find(',');
    const std::string_view spec = utils::TrimBlanks(set.substr(0, comma));
    if (!spec.empty()) {
      // Empty members are not counted, but ranges outside the file are, so the limit bounds the
      // parsing work too.
      if (++specs > kMaxByteRanges) return RangeRequest{};
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) {
        out.kind = RangeRequest::kMalformed;
        return out;
      }
      const std::string_view first = spec.substr(0, dash);
      const std::string_view last = spec.substr(dash + 1);
      uint64_t a = 0, b = 0;
      if (first.empty()) {
        // "-n": the last n bytes.
        if (!parseNumber(last, b)) {
          out.kind = RangeRequest::kMalformed;
          return out;
        }
        // "-0", or a suffix of an empty file, adds no range but has been counted in specs, so
        // alone it ends as kUnsatisfiable and not kMalformed. For "-300" of 1000 bytes, n is 300
        // and the range starts at 700.
        if (b > 0 && size > 0) {
          const uint64_t n = std::min(b, size);
          out.ranges.push_back({size - n, n});
        }
      } else {
        // The order matters: b is compared with a only after both have been read, and an open end
        // such as "500-" skips the comparison.
        if (!parseNumber(first, a) || (!last.empty() && (!parseNumber(last, b) || b < a))) {
          out.kind = RangeRequest::kMalformed;
          return out;
        }
        if (a < size) {
          // a < size means size is at least 1, so size - 1 cannot wrap. "900-5000" of 1000 bytes
          // ends at 999 and has length 100.
          const uint64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
          out.ranges.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (specs == 0) {
    out.kind = RangeRequest::kMalformed;
    return out;
  }
  uint64_t total = 0;
  if (out.ranges.empty()) {
    out.kind = RangeRequest::kUnsatisfiable;
    return out;
  }
  for (const auto& r : out.ranges) {
    total += r.length;  // each length is at most size: no overflow before the check
    // "0-599,400-999" of 1000 bytes adds up to 1200, so a fresh kWhole result replaces the ranges
    // gathered so far.
    if (total > size) return RangeRequest{};
  }
  out.kind = RangeRequest::kPartial;
  return out;
}

}  // namespace serverkit::http
