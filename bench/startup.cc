// Starts the server, measures the time until its first answer, then its resident
// memory while idle. Prints figures; asserts nothing.
//
//   startup BINARY PORT WORKDIR
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "server_process.h"

namespace {

// True once the server sends back at least one byte, whatever it says. A refused connection gives
// false without waiting; a silent server costs up to the one second of the poll.
bool answered(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The -1 leaves out the literal's closing NUL. MSG_NOSIGNAL turns a closed peer into an error
    // return, where SIGPIPE would end the benchmark.
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
      pollfd p{fd, POLLIN, 0};
      char buf[64];
      ok = ::poll(&p, 1, 1000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
    }
  }
  ::close(fd);
  return ok;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:  5120 kB", substr(6) drops the key, and stol skips the blanks and stops at the
    // unit: 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BINARY PORT WORKDIR\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  // Taken before the fork, so the figure includes fork, chdir and exec.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = marrow::bench::StartServer(argv[1], argv[2], argv[3]);
  bool up = false;
  // The sleeps alone would add up to 40 s (200000 times 200 µs), so the clock check below is what
  // ends a failed wait.
  for (int i = 0; i < 200000 && !up; ++i) {
    up = answered(port);
    if (!up) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) break;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (up) {
    std::printf("start to first answer: %.1f ms (target <= 20 ms)\n", ms);
    for (int i = 0; i < 100; ++i) answered(port);
    // The pause after the requests lets the server come to rest before its memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("idle RSS: %.1f MB (target <= 20 MB)\n", static_cast<double>(rssKiB(pid)) / 1024.0);
  } else {
    std::printf("server did not answer within 10 s\n");
  }
  marrow::bench::StopServer(pid);
  return up ? 0 : 1;
}
