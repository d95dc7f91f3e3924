// What the benchmarks that drive the real server measure with: times, percentiles,
// a process's memory, the files below a folder, and grep as the yardstick of a scan.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace marrow::bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The value at quantile q (0 to 1) of v: the nearest rank.
inline double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); -1 when it cannot be read.
inline long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0) return std::stol(line.substr(klen));
  }
  return -1;
}

// What the entries below dir take: their bytes on disk as du counts them (blocks), or
// the sum of the regular files' sizes.
enum class Bytes { kOnDisk, kFileSizes };
inline uint64_t BytesBelow(const std::string& dir, Bytes what) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (what == Bytes::kOnDisk) {
      total += static_cast<uint64_t>(st.st_blocks) * 512;
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  return total;
}

inline size_t FilesBelow(const std::string& dir) {
  size_t files = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) ++files;
  }
  return files;
}

// Seconds one `grep -r -c WORD static/` over the sources takes in workdir; -1 when
// grep fails.
inline double GrepSeconds(const std::string& workdir, const char* word) {
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    std::freopen("/dev/null", "w", stdout);
    ::execlp("grep", "grep", "-r", "-c", "--include=*.md", word, "static/",
             static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // grep answers 0 with a match and 1 without: either read every file.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? s : -1;
}

}  // namespace marrow::bench
