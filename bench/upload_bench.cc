// Uploads of generated Markdown through the real server: the server's peak resident
// memory during a 33 MiB and a 100 MiB upload against the converter's own peak on the
// same document (measured in a child process), and the throughput of a 10 MB upload
// over loopback. Prints figures; asserts nothing.
//
//   upload_bench BINARY PORT WORKDIR     (JWT_SALT and ADMIN_PASSWORD in the environment)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "corpus.h"
#include "server_process.h"
#include "service/markdown/convert.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pid of 0 reads the calling process. The key must include its colon, since stol parses whatever
// follows it; -1 means the file or the key was not found.
long statusKiB(pid_t pid, const char* key) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0) return std::stol(line.substr(klen));
  }
  return -1;
}

// Peak resident memory of a process that holds the source and converts it once, in
// KiB: what the converter itself needs for this document.
long converterPeakKiB(size_t size) {
  // VmHWM is a high-water mark that does not fall when memory is freed, so each size is converted
  // in a child of its own and the number comes back through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string source = marrow::bench::GenerateCorpus(size);
    auto html = marrow::service::markdown::ConvertMarkdown(source);
    // A failed conversion is sent as -1, the same value the parent uses when nothing arrives.
    long peak = html ? statusKiB(0, "VmHWM:") : -1;
    // _exit, not a return: the child must not run on into main's code, nor flush its copy of the
    // parent's buffered stdout, which would print earlier figures twice.
    _exit(::write(fds[1], &peak, sizeof peak) == sizeof peak ? 0 : 1);
  }
  ::close(fds[1]);
  long peak = -1;
  // The parent has closed its own write end, so a child that dies early gives end of file here
  // instead of blocking the read for good.
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return peak;
}

// One request on a fresh connection; the whole answer, empty on failure.
std::string roundTrip(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    // send may take only part of a large request, so the loop goes on from the first unsent byte.
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A failed send ends only the sending; the loop below still collects an answer the server
      // may have given before it had the whole body.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      // The limit of 120 s applies to each wait, not to the whole answer. The normal end is recv
      // returning 0 when the server closes, which is why post asks for "Connection: close".
      if (::poll(&p, 1, 120000) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Each line in headers must end with its own CRLF, because Content-Length is appended directly
// after it.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Logs in and cuts the token out of the answer by plain text search; empty if there was no answer
// or no token in it.
std::string adminToken(int port) {
  const char* password = std::getenv("ADMIN_PASSWORD");
  const std::string answer =
      roundTrip(port, post("/v1/auth/login/admin", "Content-Type: application/json\r\n",
                           std::string(R"({"type":"account","username":"admin","password":")") +
                               (password ? password : "") + "\"}"));
  const size_t at = answer.find("\"token\":\"");
  if (at == std::string::npos) return {};
  const size_t end = answer.find('"', at + 9);
  // The searched text is 9 characters long. With it at 20 and the token "abc", the closing quote
  // is at 32 and the length is 32 - 20 - 9 = 3.
  return answer.substr(at + 9, end - at - 9);
}

// Uploads size bytes of Markdown; seconds taken, negative on failure.
double upload(int port, const std::string& token, size_t size, const std::string& name) {
  const std::string boundary = "bench-boundary-7f3a";
  const std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\nAttacks\r\n"
      "--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
      "\"\r\n\r\n" + marrow::bench::GenerateCorpus(size) + "\r\n--" + boundary + "--\r\n";
  const std::string request =
      post("/v1/admin/upload",
           "Authorization: " + token +
               "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n",
           body);
  // The document and request are built before the clock starts, so the time covers connecting,
  // sending and waiting until the answer is complete.
  const auto t0 = Clock::now();
  const std::string answer = roundTrip(port, request);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Success is judged by this exact run of JSON text, so a change in the answer's field order or
  // spacing would count as a failed upload.
  return answer.find(R"("code":0,"message":"Success","error":"")") != std::string::npos ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BINARY PORT WORKDIR\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const pid_t pid = marrow::bench::StartServer(argv[1], argv[2], argv[3]);
  std::string token;
  // The login doubles as the readiness check: until the server listens, the answer is empty and so
  // is the token. 500 tries with 10 ms between them allow at least 5 s.
  for (int i = 0; i < 500 && token.empty(); ++i) {
    token = adminToken(port);
    if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 0;
  if (token.empty()) {
    std::printf("upload: could not log in (are JWT_SALT and ADMIN_PASSWORD set?)\n");
    status = 1;
  } else {
    // Decimal megabytes, to match the 10.0 / s below: 2 s gives 5.0 MB/s.
    const size_t ten = 10'000'000;
    const double s = upload(port, token, ten, "ten.md");
    if (s > 0) {
      std::printf("upload of 10 MB, converted and stored: %.2f s, %.1f MB/s\n", s, 10.0 / s);
    }
    // Smaller size first: the server's peak covers its whole life, so after the 100 MiB upload the
    // 33 MiB figure could no longer be seen.
    for (size_t mib : {33u, 100u}) {
      const size_t size = mib << 20;
      const double t = upload(port, token, size, std::to_string(mib) + ".md");
      // Must be read while the server still runs, as its /proc entry goes away once StopServer has
      // reaped it.
      const long server = statusKiB(pid, "VmHWM:");
      const long converter = converterPeakKiB(size);
      if (t < 0 || server < 0 || converter < 0) {
        std::printf("upload of %zu MiB failed\n", mib);
        status = 1;
        continue;
      }
      // Both peaks are in KiB: 92160 against 61440 prints as 90, 60 and a difference of +30.
      std::printf(
          "upload of %zu MiB: server peak %.0f MB, converter alone %.0f MB, "
          "difference %+.0f MB (target <= +40 MB)\n",
          mib, server / 1024.0, converter / 1024.0, (server - converter) / 1024.0);
    }
  }
  marrow::bench::StopServer(pid);
  return status;
}
