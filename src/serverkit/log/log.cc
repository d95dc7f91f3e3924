/*
 * Puts log text on the process's two standard streams. Process log entries, engine notices and
 * standard error text are written by the calling thread under their stream's mutex, so they are
 * handed over before the call returns. Request-log text goes to a LineSink instead, whose own
 * thread writes it later under the same stdout_mu, so the two kinds of standard output never mix
 * within a line. Flush waits for that thread, so calling it while holding stdout_mu would
 * deadlock.
 */
#include "serverkit/log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "serverkit/json/writer.h"
#include "serverkit/log/line_sink.h"
#include "serverkit/utils/rfc3339.h"

namespace serverkit::log {

namespace {

std::mutex stdout_mu;
std::mutex stderr_mu;

// Null until the first WriteRequestLog, which lets Flush return at once without creating a sink
// and its thread just to find it empty.
std::atomic<LineSink*> requestLog{nullptr};

void flushAtExit() { Flush(); }

// Made on first use and never destroyed: request threads may still log while the
// process exits, and the exit handler flushes it.
LineSink& requestLogSink() {
  static LineSink* const sink = [] {
    auto* s = new LineSink(STDOUT_FILENO, "Request log", &stdout_mu);
    // Stored before the exit handler is registered, so the handler finds the sink. Release pairs
    // with the acquire in Flush: whoever sees the pointer sees a fully built sink.
    requestLog.store(s, std::memory_order_release);
    std::atexit(flushAtExit);
    return s;
  }();
  return *sink;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "-";
}

std::string_view levelColor(Level level) {
  switch (level) {
    case Level::Info:
      return "\x1b[32m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    default:
      return "";
  }
}

std::string_view baseName(const char* file) {
  std::string_view f(file);
  const auto slash = f.find_last_of('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

void Write(Level level, const char* file, int line, std::string_view message) {
  if (level < Level::Info) return;
  // Tested once, on the first entry that passes the level check; redirecting standard output later
  // does not change the colouring.
  static const bool color = ::isatty(STDOUT_FILENO) == 1;
  std::string out;
  out.reserve(128 + message.size());
  out.append("{\"time\":\"")
      .append(utils::FormatRfc3339Nano(std::chrono::system_clock::now()))
      .append("\",\"level\":\"");
  if (color) out.append(levelColor(level));
  out.append(levelName(level));
  if (color) out.append("\x1b[0m");
  out.append("\",\"prefix\":\"-\",\"file\":");
  json::AppendString(out, baseName(file));
  out.append(",\"line\":\"").append(std::to_string(line)).append("\",\"message\":");
  json::AppendString(out, message, /*html_escape=*/false);
  out.append("}\n");
  std::lock_guard lock(stdout_mu);
  WriteAll(STDOUT_FILENO, out);
}

void StdPrint(std::string_view message) {
  const time_t now = ::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(stderr_mu);
  WriteAll(STDERR_FILENO, out);
}

void StdFatal(std::string_view message) {
  // _Exit skips the exit handlers, so the request log is flushed here.
  Flush();
  StdPrint(message);
  std::_Exit(1);
}

void WriteStdout(std::string_view line) {
  std::lock_guard lock(stdout_mu);
  WriteAll(STDOUT_FILENO, line);
}

void WriteRequestLog(std::string_view lines) { requestLogSink().Write(lines); }

void Flush() {
  if (LineSink* sink = requestLog.load(std::memory_order_acquire)) sink->Flush();
}

void WriteStderr(std::string_view text) {
  std::lock_guard lock(stderr_mu);
  WriteAll(STDERR_FILENO, text);
}

}  // namespace serverkit::log
