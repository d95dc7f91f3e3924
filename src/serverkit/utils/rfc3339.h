#pragma once

#include <chrono>
#include <string>

namespace serverkit::utils {

// RFC 3339 in the local time zone with up to nine fractional digits, trailing zeros
// (and a lone dot) dropped; "Z" stands for a zero offset. 2026-12-15T19:35:57.1234Z
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);

}  // namespace serverkit::utils
