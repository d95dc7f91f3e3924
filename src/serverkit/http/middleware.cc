#include "serverkit/http/middleware.h"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "serverkit/log/log.h"
#include "serverkit/utils/quote.h"

namespace serverkit::http {

namespace {

// "2006/01/02 - 15:04:05" in local time, worked out once a second per thread: the
// request log writes one per request.
const std::string& localStamp() {
  thread_local time_t cached_second = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    text = fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return text;
}

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  if (!symbols) return out;
  for (int i = 1; i < n; ++i) out.append(symbols.get()[i]).push_back('\n');
  return out;
}

void report(Context& c, std::string_view what) {
  const Request& req = c.Req();
  std::string text = fmt::format("[Recovery] {} panic recovered:\n{} {} HTTP/1.{}\r\n",
                                 localStamp(), req.method, req.target,
                                 req.version == 10 ? 0 : 1);
  for (const auto& [name, value] : req.headers.All()) {
    text.append(name).append(": ");
    text.append(EqualsIgnoreCase(name, "Authorization") ? std::string("*") : value);
    text.append("\r\n");
  }
  text.append("\r\n").append(what).append("\n").append(stackTrace());
  log::WriteStderr(text);
}

}  // namespace

std::string FormatLatency(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  auto trimmed = [](double v, const char* unit) {
    std::string s = fmt::format("{:.6f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1'000'000) return trimmed(static_cast<double>(ns) / 1e3, "µs");
  if (ns < 1'000'000'000) return trimmed(static_cast<double>(ns) / 1e6, "ms");
  return trimmed(static_cast<double>(ns) / 1e9, "s");
}

Handler RequestLogger() {
  return [](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto latency = std::chrono::steady_clock::now() - start;
    std::string path = c.Req().path;
    if (!c.Req().raw_query.empty()) path.append("?").append(c.Req().raw_query);
    std::string line = fmt::format("[MKB] {} | {:>3} | {:>13} | {:>15} | {:<7} {}\n",
                                   localStamp(), c.Res().status, FormatLatency(latency),
                                   c.ClientIP(), c.Req().method, utils::Quote(path));
    int i = 0;
    for (const auto& e : c.Errors()) line.append(fmt::format("Error #{:02}: {}\n", ++i, e));
    log::WriteStdout(line);
  };
}

Handler Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      report(c, e.what());
      c.Res().body.clear();
      c.AbortWithStatus(500);
    } catch (...) {
      report(c, "unknown exception");
      c.Res().body.clear();
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace serverkit::http
