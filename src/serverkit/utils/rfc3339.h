#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"

// RFC 3339 date-times, the one text form of an instant in tokens and logs.
namespace serverkit::utils {

// RFC 3339 in the local time zone with up to nine fractional digits, trailing zeros
// (and a lone dot) dropped; "Z" stands for a zero offset. 2026-12-15T19:35:57.1234Z
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);

// The instant an RFC 3339 date-time names: upper-case "T" and "Z", a numeric offset
// with its colon, any number of fractional digits (those past nanoseconds dropped,
// not rounded). Instants past what the clock holds stick to its ends, so they keep
// their order.
[[nodiscard]] Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace serverkit::utils
