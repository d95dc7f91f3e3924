#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace serverkit::http {

// The number a port setting spells: decimal digits after an optional sign, nothing
// else (no blanks). nullopt when the text spells no number. Values past the 64-bit
// range saturate, so a message about the value still reports roughly what was asked.
std::optional<int64_t> PortNumber(std::string_view text);

// A port the listener can bind: 0 (any free port) to 65535.
std::optional<uint16_t> ListenPort(std::string_view text);

}  // namespace serverkit::http
