// The built program run as a separate process in a working directory of its own, and
// plain HTTP/1.1 requests to it over loopback, for the tests that kill it, restart it
// or run it where the test itself cannot be (a small file system of its own).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Sanitized builds run slower; tests that wait give them longer.
#if defined(__SANITIZE_ADDRESS__)
#define MKB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MKB_SANITIZED 1
#endif
#endif

namespace mkbcli {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

struct Reply {
  int status = 0;  // 0: no answer (the connection failed or closed first)
  std::string head;
  std::string body;
};

// A connection to the port on 127.0.0.1; -1 when it fails.
inline int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection ("Connection: close" is added); waits at most
// timeout for each read.
inline Reply Exchange(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = {}, const std::vector<std::string>& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Reply r;
  const int fd = ConnectTo(port);
  if (fd < 0) return r;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string got;
  char buf[16384];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos || got.rfind("HTTP/1.1 ", 0) != 0) return r;
  r.head = got.substr(0, end);
  r.body = got.substr(end + 4);
  const size_t length_at = r.head.find("Content-Length: ");
  if (length_at != std::string::npos) {
    const size_t length = std::stoul(r.head.substr(length_at + 16));
    if (r.body.size() < length) return Reply{};  // cut short
  }
  r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

// A multipart/form-data body: fields, then one file part named "file".
struct Multipart {
  std::string boundary = "mkbcliboundary0123456789";
  std::string body;
  Multipart& Field(const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
    return *this;
  }
  Multipart& File(const std::string& filename, const std::string& content) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return *this;
  }
  std::string Done() const { return body + "--" + boundary + "--\r\n"; }
  std::string ContentType() const {
    return "Content-Type: multipart/form-data; boundary=" + boundary;
  }
};

// The program, started in dir with env; its output goes to files there.
class ServerProcess {
 public:
  ServerProcess(std::string binary, fs::path dir, uint16_t port)
      : binary_(std::move(binary)), dir_(std::move(dir)), port_(port) {}
  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  Env DefaultEnv() const {
    return {{"JWT_SALT", std::string(32, 's')},
            {"ADMIN_PASSWORD", "password"},
            {"SERVER_PORT", std::to_string(port_)}};
  }

  // Starts the program, with argv prefixed by wrapper when given (a command that runs
  // the rest), and waits until it answers or exits, for at most limit. True when it
  // serves.
  bool Start(const Env& env, const std::vector<std::string>& wrapper = {},
             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    if (const char* path = ::getenv("PATH")) env_strings.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = wrapper;
    args.push_back(binary_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int o = ::open(out.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
      const int e = ::open(err.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Exchange(port_, "OPTIONS", "/", {}, {}, std::chrono::milliseconds(500)).status == 204) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Ends the process at once, as a crash or a power cut would.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }
  std::string Out() const { return ReadFile(dir_ / "stdout.txt"); }

  // An administrator's "Authorization" header line; empty when the login fails.
  std::string AdminAuthorization() const {
    const Reply login = Exchange(port_, "POST", "/v1/auth/login/admin",
                                 R"({"type":"account","username":"admin","password":"password"})",
                                 {"Content-Type: application/json"});
    const size_t at = login.body.find("\"token\":\"");
    if (at == std::string::npos) return {};
    return "Authorization: " + login.body.substr(at + 9, login.body.find('"', at + 9) - at - 9);
  }

 private:
  std::string binary_;
  fs::path dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace mkbcli
