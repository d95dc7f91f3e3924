// ConvertMarkdown against libcmark's own cmark_markdown_to_html, side by side in one
// run: throughput on a generated corpus, peak memory of one conversion, and time
// against input size for inputs known to make Markdown parsers slow. Prints figures
// and ratios; asserts nothing.
//
//   markdown_bench [CORPUS_BYTES]      (default 20000000)
#include <cmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "service/markdown/convert.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace md = marrow::service::markdown;

// Nothing listens on the discard port, so a stray tweet link fails fast instead of
// reaching out.
const md::ConverterOptions& options() {
  static const md::ConverterOptions o{.oembed_url = "http://127.0.0.1:9/oembed",
                                      .tweet_deadline = std::chrono::milliseconds(50)};
  return o;
}

enum class Side { kOurs, kCmark };
const char* name(Side s) { return s == Side::kOurs ? "ours" : "cmark"; }

// Converts once; returns the output size so the work cannot be optimised away.
size_t convert(Side side, std::string_view text) {
  if (side == Side::kOurs) {
    auto html = md::ConvertMarkdown(text, options());
    if (!html) {
      std::fprintf(stderr, "ConvertMarkdown failed: %s\n", html.error().Text().c_str());
      std::exit(1);
    }
    return html->size();
  }
  char* html = cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT);
  const size_t n = std::strlen(html);
  std::free(html);
  return n;
}

double timeMs(Side side, std::string_view text, size_t* out_size = nullptr) {
  const auto start = Clock::now();
  const size_t n = convert(side, text);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (out_size) *out_size = n;
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0) return std::stol(line.substr(klen));
  }
  return -1;
}

// Runs `work` in a child process that reports one double back through a pipe. The
// child dies of SIGALRM after `limit_s` seconds. Empty when the child did not report:
// `why` then says whether it crashed or ran out of time.
std::optional<double> inChild(const std::function<double()>& work, unsigned limit_s,
                              std::string* why) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(limit_s);
    const double v = work();
    const bool sent = ::write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  double v = 0;
  ssize_t got;
  do {
    got = ::read(fds[0], &v, sizeof v);
  } while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof v) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return v;
  }
  if (WIFSIGNALED(status)) {
    *why = WTERMSIG(status) == SIGALRM ? ">" + std::to_string(limit_s) + "s"
                                       : std::string("sig ") + strsignal(WTERMSIG(status));
  } else {
    *why = "failed";
  }
  return std::nullopt;
}

// Peak resident memory that one conversion adds, in KiB. The child starts from a
// clean slate: freed heap left over from the parent goes back to the system, and the
// high-water mark inherited from the parent is reset to the current resident size.
double peakKiB(Side side, std::string_view text) {
  ::malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const long before = statusKiB("VmHWM:");
  convert(side, text);
  return static_cast<double>(statusKiB("VmHWM:") - before);
}

void throughputAndMemory(size_t size) {
  const auto gen_start = Clock::now();
  const std::string corpus = marrow::bench::GenerateCorpus(size);
  const double gen_ms = std::chrono::duration<double, std::milli>(Clock::now() - gen_start).count();
  const double mb = static_cast<double>(corpus.size()) / 1e6;
  std::printf("Corpus: %zu bytes of generated Markdown (%.0f ms to generate)\n\n", corpus.size(),
              gen_ms);

  // Memory first, before this process has converted anything itself.
  std::printf("Peak memory of one conversion (child process, VmHWM over its baseline)\n");
  double peak[2] = {0, 0};
  for (Side side : {Side::kOurs, Side::kCmark}) {
    std::string why;
    const auto kib = inChild([&] { return peakKiB(side, corpus); }, 600, &why);
    peak[side == Side::kOurs ? 0 : 1] = kib.value_or(0);
    if (kib) {
      std::printf("  %-6s %10.0f KiB  (%.2f x input)\n", name(side), *kib,
                  *kib * 1024 / static_cast<double>(corpus.size()));
    } else {
      std::printf("  %-6s %10s\n", name(side), why.c_str());
    }
  }
  if (peak[0] > 0 && peak[1] > 0) {
    std::printf("  ratio ours/cmark %.2f  (target <= 1.30)\n\n", peak[0] / peak[1]);
  }

  // Interleaved, the order swapped each round, so drift in a shared machine's speed
  // falls on both sides alike.
  constexpr int kRounds = 5;
  std::printf("Throughput, %d interleaved rounds\n", kRounds);
  std::printf("  %-6s %10s %10s %8s\n", "round", "ours ms", "cmark ms", "ratio");
  std::vector<double> ours, cmark;
  size_t ours_out = 0, cmark_out = 0;
  timeMs(Side::kOurs, corpus);  // warm-up: page in the code and the allocator's arenas
  timeMs(Side::kCmark, corpus);
  for (int r = 0; r < kRounds; ++r) {
    double o, c;
    if (r % 2 == 0) {
      o = timeMs(Side::kOurs, corpus, &ours_out);
      c = timeMs(Side::kCmark, corpus, &cmark_out);
    } else {
      c = timeMs(Side::kCmark, corpus, &cmark_out);
      o = timeMs(Side::kOurs, corpus, &ours_out);
    }
    ours.push_back(o);
    cmark.push_back(c);
    std::printf("  %-6d %10.1f %10.1f %8.2f\n", r + 1, o, c, o / c);
  }
  const double mo = median(ours), mc = median(cmark);
  std::printf("  %-6s %10.1f %10.1f %8.2f  (time ratio, target <= 1.30)\n", "median", mo, mc,
              mo / mc);
  std::printf("  MB/s   %10.1f %10.1f\n", mb / (mo / 1000), mb / (mc / 1000));
  std::printf("  output %10zu %10zu bytes\n\n", ours_out, cmark_out);
}

struct Family {
  const char* name;
  size_t base;  // units at x1
  std::function<std::string(size_t)> make;
};

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::vector<Family> families() {
  return {
      {"nested >", 5000, [](size_t n) { return std::string(n, '>') + " a\n"; }},
      {"> nest + a*", 1000,
       [](size_t n) { return std::string(n, '>') + " " + repeat("a*", n) + "\n"; }},
      {"[ run", 20000, [](size_t n) { return std::string(n, '[') + "a\n"; }},
      {"![[]() run", 2000, [](size_t n) { return repeat("![[]()", n) + "\n"; }},
      {"` runs 1..32", 4000,
       [](size_t n) {
         std::string s;
         for (size_t i = 0; i < n; ++i) s += std::string(1 + i % 32, '`') + "a";
         return s + "\n";
       }},
      {"* run closed", 20000,
       [](size_t n) { return std::string(n, '*') + "a" + std::string(n, '*') + "\n"; }},
      {"*a_ unmatched", 10000, [](size_t n) { return repeat("*a_ ", n) + "\n"; }},
      {"_a openers", 10000, [](size_t n) { return repeat("_a ", n) + "\n"; }},
      {"# Intro", 3125, [](size_t n) { return repeat("# Intro\n", n); }},
      {"# Intro k, # Intro", 3125,
       [](size_t n) {
         // The numbered ids are taken first, so the plain headings must skip them.
         std::string s;
         for (size_t k = 1; k <= n / 2; ++k) s += "# Intro " + std::to_string(k) + "\n";
         return s + repeat("# Intro\n", n - n / 2);
       }},
      {"long line", 5000,
       [](size_t n) { return repeat("lorem *ipsum* `code` [link](/x) &amp; ", n) + "\n"; }},
      {"long heading", 20000, [](size_t n) { return "# " + repeat("word 字 ", n) + "\n"; }},
      {"images", 5000, [](size_t n) { return repeat("![a](/i.png) ", n) + "\n"; }},
      {"- items+blanks", 2000,
       [](size_t n) { return repeat("- \n", n) + std::string(n, '\n') + "a\n"; }},
      {"> - items+blanks", 2000,
       [](size_t n) { return repeat("> - \n", n) + repeat(">\n", n) + "a\n"; }},
  };
}

// The fastest of a few runs, as many as fit in about a fifth of a second.
double bestMs(Side side, const std::string& text) {
  double best = 1e300, total = 0;
  for (int i = 0; i < 7 && total < 200; ++i) {
    const double ms = timeMs(side, text);
    best = std::min(best, ms);
    total += ms;
  }
  return best;
}

void pathological() {
  constexpr unsigned kLimitSeconds = 60;
  std::printf(
      "Time against size (best of up to 7 runs; growth = time / time at the previous\n"
      "size, about 4 when linear, 16 when quadratic; each case in its own process,\n"
      "limited to %us)\n",
      kLimitSeconds);
  std::printf("  %-18s %5s %10s %11s %11s %8s %8s\n", "family", "scale", "bytes", "ours ms",
              "cmark ms", "ours gr", "cmark gr");
  for (const Family& f : families()) {
    std::optional<double> prev[2];
    bool gave_up[2] = {false, false};
    for (size_t scale : {1, 4, 16}) {
      const std::string text = f.make(f.base * scale);
      std::string cell[2], growth[2];
      for (Side side : {Side::kOurs, Side::kCmark}) {
        const int i = side == Side::kOurs ? 0 : 1;
        if (gave_up[i]) {
          cell[i] = "skipped";
          prev[i].reset();
          continue;
        }
        std::string why;
        const auto ms = inChild([&] { return bestMs(side, text); }, kLimitSeconds, &why);
        if (!ms) {
          cell[i] = why;
          gave_up[i] = true;
          prev[i].reset();
          continue;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", *ms);
        cell[i] = buf;
        if (prev[i] && *prev[i] > 0) {
          std::snprintf(buf, sizeof buf, "%.1f", *ms / *prev[i]);
          growth[i] = buf;
        }
        prev[i] = *ms;
      }
      std::printf("  %-18s %4zux %10zu %11s %11s %8s %8s\n", f.name, scale, text.size(),
                  cell[0].c_str(), cell[1].c_str(), growth[0].c_str(), growth[1].c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 20'000'000;
  if (argc > 2 || (argc == 2 && std::atoll(argv[1]) <= 0)) {
    std::fprintf(stderr, "usage: %s [CORPUS_BYTES]\n", argv[0]);
    return 2;
  }
  if (argc == 2) size = static_cast<size_t>(std::atoll(argv[1]));
  std::printf("ConvertMarkdown against cmark_markdown_to_html (libcmark %s)\n\n",
              cmark_version_string());
  throughputAndMemory(size);
  pathological();
  return 0;
}
