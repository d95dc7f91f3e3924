#include "serverkit/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "serverkit/json/writer.h"
#include "serverkit/utils/rfc3339.h"

namespace serverkit::log {

namespace {

std::mutex stdout_mu;
std::mutex stderr_mu;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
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
  writeAll(STDOUT_FILENO, out);
}

void StdPrint(std::string_view message) {
  const time_t now = ::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(stderr_mu);
  writeAll(STDERR_FILENO, out);
}

void StdFatal(std::string_view message) {
  StdPrint(message);
  std::_Exit(1);
}

void WriteStdout(std::string_view line) {
  std::lock_guard lock(stdout_mu);
  writeAll(STDOUT_FILENO, line);
}

void WriteStderr(std::string_view text) {
  std::lock_guard lock(stderr_mu);
  writeAll(STDERR_FILENO, text);
}

}  // namespace serverkit::log
