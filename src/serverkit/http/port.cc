/*
 * Reads a decimal port number with an optional sign, clamping values too large for 64 bits instead
 * of refusing them, then narrows the result to a port to listen on.
 */
#include "serverkit/http/port.h"

#include <charconv>
#include <limits>

namespace serverkit::http {

std::optional<int64_t> PortNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  // An unsigned from_chars takes no sign, so "+-5" fails here. On overflow ptr still moves past
  // the digits, so "99999999999999999999" is clamped but the same digits followed by "x" are
  // refused.
  const auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
  if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > kMax) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

std::optional<uint16_t> ListenPort(std::string_view text) {
  const auto number = PortNumber(text);
  // Both 0 and 65535 pass; "70000" parses but is refused here.
  if (!number || *number < 0 || *number > std::numeric_limits<uint16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(*number);
}

}  // namespace serverkit::http
