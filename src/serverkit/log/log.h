#pragma once

#include <string_view>

#include <fmt/format.h>

namespace serverkit::log {

// The three output channels. Each writes whole lines under its own lock and hands
// every line to the kernel at once, so lines never interleave and nothing waits in a
// buffer when the process dies.

enum class Level { Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Process log on standard output: one JSON object per line with "time", "level",
// "prefix", "file", "line" and "message". Entries below Info are dropped.
void Write(Level level, const char* file, int line, std::string_view message);

// The runner's plain logger on standard error: "2006/01/02 15:04:05 message".
void StdPrint(std::string_view message);
// The same line, then the process exits with status 1.
[[noreturn]] void StdFatal(std::string_view message);

// The request log and the engine's own notices on standard output, as given.
void WriteStdout(std::string_view line);
// Recovery reports on standard error, as given.
void WriteStderr(std::string_view text);

}  // namespace serverkit::log

#define MKB_LOG_INFO(...)                                                    \
  ::serverkit::log::Write(::serverkit::log::Level::Info, __FILE__, __LINE__, \
                          ::fmt::format(__VA_ARGS__))
#define MKB_LOG_ERROR(...)                                                    \
  ::serverkit::log::Write(::serverkit::log::Level::Error, __FILE__, __LINE__, \
                          ::fmt::format(__VA_ARGS__))
