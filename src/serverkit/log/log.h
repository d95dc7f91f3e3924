#pragma once

#include <string_view>

#include <fmt/format.h>

namespace serverkit::log {

// The three output channels. Lines are always written whole and never interleave.
// The process log, the runner's logger, the engine's notices and recovery reports hand
// every line to the kernel at once, under their stream's lock. The request log, which
// the I/O threads write, never waits on standard output: its lines go through a
// LineSink (line_sink.h) that may drop them, counted and reported, when standard output
// does not keep up. Flush writes out what it holds; StdFatal and an orderly exit
// flush it first.

enum class Level { Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Process log on standard output: one JSON object per line with "time", "level",
// "prefix", "file", "line" and "message". Entries below Info are dropped.
void Write(Level level, const char* file, int line, std::string_view message);

// The runner's plain logger on standard error: "2006/01/02 15:04:05 message".
void StdPrint(std::string_view message);
// Flushes the request log, writes the same line, then the process exits with status 1.
[[noreturn]] void StdFatal(std::string_view message);

// The engine's own notices on standard output, as given, before the call returns:
// its start-up lines are out before it answers anyone.
void WriteStdout(std::string_view line);
// One request's log entry (whole lines) on standard output, without waiting on it.
void WriteRequestLog(std::string_view lines);
// Returns once every request-log entry handed over before the call is on standard
// output. The first request-log entry also registers this to run at exit.
void Flush();
// Recovery reports on standard error, as given.
void WriteStderr(std::string_view text);

}  // namespace serverkit::log

#define MKB_LOG_INFO(...)                                                    \
  ::serverkit::log::Write(::serverkit::log::Level::Info, __FILE__, __LINE__, \
                          ::fmt::format(__VA_ARGS__))
#define MKB_LOG_ERROR(...)                                                    \
  ::serverkit::log::Write(::serverkit::log::Level::Error, __FILE__, __LINE__, \
                          ::fmt::format(__VA_ARGS__))
#define MKB_LOG_WARN(...)                                                    \
  ::serverkit::log::Write(::serverkit::log::Level::Warn, __FILE__, __LINE__, \
                          ::fmt::format(__VA_ARGS__))
