#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "serverkit/error/error.h"

namespace marrow::service {

// The visit counter; touched only atomically.
extern std::atomic<uint64_t> PV;

inline constexpr const char* kPvPath = "static/.pv";
inline constexpr std::string_view kPvName = ".pv";

// Reads the counter file: missing means 0; otherwise its first 8 bytes,
// little-endian. A file shorter than 8 bytes is an error, never a silent 0.
[[nodiscard]] serverkit::Result<uint64_t> LoadPV();

// Writes the current count to the counter file, atomically. Saves are serialised, so
// the file never ends up older than a save that finished before another began.
// Failures go to the process log only. A read-only instance never writes it.
void SavePV();

}  // namespace marrow::service
