// Starting and stopping the built server for the benchmarks that talk to it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace marrow::bench {

// Runs BINARY --port PORT in WORKDIR with its output discarded; the child's pid.
inline pid_t StartServer(const char* binary, const char* port, const char* workdir) {
  // The child's freopen would otherwise write out what the parent has buffered a
  // second time.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workdir) != 0) _exit(127);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(binary, binary, "--port", port, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

inline void StopServer(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace marrow::bench
