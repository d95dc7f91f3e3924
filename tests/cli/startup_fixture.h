// The built program started as a user starts it, in a temporary working directory of
// its own, its output captured in files, stopped by PID once a case has what it needs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_process.h"

namespace mkbcli {

// One request, as written, on a fresh connection; empty when nothing answers within
// wait_ms.
inline std::string RawExchange(uint16_t port, const std::string& request, int wait_ms = 2000) {
  const int fd = ConnectTo(port);
  std::string out;
  if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return out;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mkb-start-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = FreePort();
  }
  void TearDown() override {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Env validEnv() const {
    return {{"JWT_SALT", std::string(32, 's')},
            {"ADMIN_PASSWORD", "password"},
            {"SERVER_PORT", std::to_string(port_)}};
  }

  // Starts the program and waits until it answers on its port or exits, for at most
  // ten seconds. Returns true when it is serving.
  bool start(const Env& env, const std::vector<std::string>& args = {}) {
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(MKB_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      if (nofile_ && ::setrlimit(RLIMIT_NOFILE, &*nofile_) != 0) ::_exit(127);
      const int o = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      ::execve(MKB_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return false;
      }
      if (!RawExchange(port_, "OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
               .empty()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the program neither served nor exited";
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string out() const { return ReadFile(dir_ / "stdout.txt"); }

  // An administrator's token from the running program (validEnv's password); empty
  // when the login fails.
  std::string adminToken() const {
    const std::string login =
        RawExchange(port_,
                    "POST /v1/auth/login/admin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: 59\r\n\r\n"
                    R"({"type":"account","username":"admin","password":"password"})");
    const size_t at = login.find("\"token\":\"");
    if (at == std::string::npos) return {};
    return login.substr(at + 9, login.find('"', at + 9) - at - 9);
  }
  std::string err() const { return ReadFile(dir_ / "stderr.txt"); }

  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
  std::optional<rlimit> nofile_;  // the program's descriptor limits, when set
};

}  // namespace mkbcli
