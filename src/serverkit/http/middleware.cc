/*
 * Two handlers wrap the rest of a request's chain through c.Next(): one times it and writes a log
 * line, the other catches what it throws, reports it and answers 500. The log line is written only
 * once Next() returns, so an exception that passes through the logger leaves no line; with the
 * recovery handler further in, the logger sees the 500 instead. Both take their time stamp from
 * one string cached per thread.
 */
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
#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

// "2006/01/02 - 15:04:05" in local time, worked out once a second per thread: the
// request log writes one per request.
const std::string& localStamp() {
  // The -1 makes a thread's first call format the text. The reference returned is to this thread's
  // own string, so no lock is needed, but a later call on the same thread may change it.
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
  // The strings lie in the same malloc'd block as the array, so freeing the array frees them too.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  if (!symbols) return out;
  // Starts at 1 because frame 0 is this function.
  for (int i = 1; i < n; ++i) out.append(symbols.get()[i]).push_back('\n');
  return out;
}

void report(Context& c, std::string_view what) {
  const Request& req = c.Req();
  const char* protocol = req.version == 20   ? "HTTP/2.0"
                         : req.version == 10 ? "HTTP/1.0"
                                             : "HTTP/1.1";
  std::string text = fmt::format("[Recovery] {} panic recovered:\n{} {} {}\r\n", localStamp(),
                                 req.method, req.target, protocol);
  for (const auto& [name, value] : req.headers.All()) {
    text.append(name).append(": ");
    text.append(utils::EqualsFoldAscii(name, "Authorization") ? std::string("*") : value);
    text.append("\r\n");
  }
  text.append("\r\n").append(what).append("\n").append(stackTrace());
  log::WriteStderr(text);
}

}  // namespace

std::string FormatLatency(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns < 1000) return std::to_string(ns) + "ns";
  // The whole units, then the fraction with its trailing zeros dropped.
  int64_t unit = 1'000'000'000;
  int digits = 9;
  const char* suffix = "s";
  if (ns < 1'000'000) {
    unit = 1000;
    digits = 3;
    suffix = "\u00b5s";
  } else if (ns < 1'000'000'000) {
    unit = 1'000'000;
    digits = 6;
    suffix = "ms";
  }
  std::string out = std::to_string(ns / unit);
  int64_t frac = ns % unit;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Puts back the leading zeros that to_string loses: 1,050,000 ns is 1 whole ms with 50000
    // left, padded to "050000" and then cut to "05", which gives "1.05ms".
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out.append(".").append(f);
  }
  return out.append(suffix);
}

namespace {

// Pads to a width counted in characters, not bytes ("µs" is one wide).
void appendPadded(std::string& out, std::string_view s, size_t width, bool left) {
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. Text wider than the
  // column goes in whole.
  for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  const size_t pad = chars < width ? width - chars : 0;
  if (!left) out.append(pad, ' ');
  out.append(s);
  if (left) out.append(pad, ' ');
}

}  // namespace

Handler RequestLogger() {
  return [](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto latency = std::chrono::steady_clock::now() - start;
    std::string path = c.Req().path;
    if (!c.Req().raw_query.empty()) path.append("?").append(c.Req().raw_query);
    std::string line;
    line.reserve(96 + path.size());
    line.append("[MKB] ").append(localStamp()).append(" | ");
    appendPadded(line, std::to_string(c.Res().status), 3, false);
    line.append(" | ");
    appendPadded(line, FormatLatency(latency), 13, false);
    line.append(" | ");
    appendPadded(line, c.ClientIP(), 15, false);
    line.append(" | ");
    appendPadded(line, c.Req().method, 7, true);
    line.append(" ").append(utils::Quote(path)).append("\n");
    log::WriteRequestLog(line);
  };
}

namespace {

// A failed handler's body goes; a stream's producer is told to stop.
void dropBody(Response& res) {
  res.body.clear();
  res.file.reset();
  // Cancel needs the pointer, so it comes before the reset.
  if (res.stream) res.stream->Cancel();
  res.stream.reset();
}

}  // namespace

Handler Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      report(c, e.what());
      dropBody(c.Res());
      c.AbortWithStatus(500);
    } catch (...) {
      report(c, "unknown exception");
      dropBody(c.Res());
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace serverkit::http
