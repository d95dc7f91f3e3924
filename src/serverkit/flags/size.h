#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"

namespace serverkit::flags {

// A size in bytes as an operator writes it: a whole number, optionally followed by a
// unit, K, M, G or T (powers of 1024), with or without "B" or "iB" after it, in any
// letter case ("256MiB", "1g", "1048576", "64 KB"). Past 2^64 - 1, or anything else,
// is an error that names the text.
[[nodiscard]] Result<uint64_t> ParseSize(std::string_view text);

// bytes in the largest unit that divides it exactly: "256 MiB", "1536 KiB", "7 bytes".
std::string FormatSize(uint64_t bytes);

}  // namespace serverkit::flags
