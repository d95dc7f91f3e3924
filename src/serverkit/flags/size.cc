/*
 * Turns text into byte counts and back, with units that are powers of 1024 handled as shifts of 10
 * to 40 bits.
 */
#include "serverkit/flags/size.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "serverkit/utils/strings.h"

namespace serverkit::flags {

Result<uint64_t> ParseSize(std::string_view text) {
  const auto refuse = [text] {
    return Fail(fmt::format("invalid size \"{}\": want a number of bytes, e.g. 256MiB", text));
  };
  uint64_t number = 0;
  const char* end = text.data() + text.size();
  // For an unsigned type from_chars takes no sign or leading space, so "-1" is refused here.
  const auto [rest, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc() || rest == text.data()) return refuse();
  std::string unit;
  for (const char* p = rest; p != end; ++p) {
    if (*p != ' ') unit.push_back(utils::AsciiLower(*p));
  }
  int shift = 0;
  if (!unit.empty() && unit != "b") {
    static constexpr std::string_view kUnits = "kmgt";
    const size_t index = kUnits.find(unit[0]);
    const std::string_view suffix = std::string_view(unit).substr(1);
    if (index == std::string_view::npos || !(suffix.empty() || suffix == "b" || suffix == "ib")) {
      return refuse();
    }
    shift = 10 * static_cast<int>(index + 1);
  }
  // Tested before the shift, which would silently drop high bits: for T the limit is 16777215, as
  // 2^24 << 40 is 2^64.
  if (shift > 0 && number > (UINT64_MAX >> shift)) return refuse();
  return number << shift;
}

std::string FormatSize(uint64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits = {"TiB", "GiB", "MiB", "KiB"};
  for (size_t i = 0; i < kUnits.size(); ++i) {
    const int shift = 10 * static_cast<int>(kUnits.size() - i);
    const uint64_t unit = uint64_t{1} << shift;
    // Zero is a multiple of every unit, so the first test sends it to plain bytes.
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes >> shift, kUnits[i]);
  }
  return fmt::format("{} bytes", bytes);
}

}  // namespace serverkit::flags
