// One kept-alive HTTP/1.1 connection to a server on loopback, for the benchmarks that
// time requests one after another.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace marrow::bench {

struct Reply {
  int status = 0;
  std::string body;
};

// A request at a time on one connection; a failed exchange closes it.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Open() const { return fd_ >= 0; }

  // One request and its whole answer; none when the answer does not come within 30 s
  // or has no Content-Length.
  std::optional<Reply> Send(std::string_view method, const std::string& target,
                            const std::string& headers, const std::string& body = {}) {
    if (fd_ < 0) return std::nullopt;
    std::string req = std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers;
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    for (size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fail();
      sent += static_cast<size_t>(n);
    }
    std::string in;
    char buf[65536];
    size_t header_end = std::string::npos, length = 0;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return fail();
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return fail();
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = in.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        std::string head = in.substr(0, header_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t cl = head.find("\r\ncontent-length:");
        if (cl == std::string::npos) return fail();
        length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
      if (in.size() >= header_end + 4 + length) {
        Reply r;
        r.status = std::atoi(in.c_str() + in.find(' ') + 1);
        r.body = in.substr(header_end + 4, length);
        return r;
      }
    }
  }

 private:
  std::optional<Reply> fail() {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }

  int fd_ = -1;
};

// A connection once the server's port opens; none if the port stays closed for
// `limit`, or, with the server's pid, if the server ends first: it is reaped then,
// and *pid set to -1.
inline std::optional<Connection> ConnectWithin(int port, std::chrono::milliseconds limit,
                                               pid_t* pid = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < limit) {
    Connection c(port);
    if (c.Open()) return c;
    if (pid != nullptr && ::waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

}  // namespace marrow::bench
