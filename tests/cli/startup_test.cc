// Start-up as a user meets it: the categories made or left alone, a read-only start
// that writes nothing, the failures that end it with a clear line, and a server out
// of descriptors that neither spins nor stops serving.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_process.h"
#include "startup_fixture.h"

namespace {

namespace fs = std::filesystem;

using mkbcli::ConnectTo;
using mkbcli::Env;
using mkbcli::RawExchange;
using mkbcli::ReadFile;
using mkbcli::StartupTest;

// User plus system CPU time of a process so far, in clock ticks; -1 when unreadable.
long cpuTicks(pid_t pid) {
  const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  // After the name: state, ppid, ... with utime and stime the 12th and 13th.
  std::istringstream fields(stat.substr(end_of_name + 1));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) utime = std::stol(field);
    if (i == 13) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The "Max open files" soft and hard limits of a process, as /proc shows them.
std::string openFileLimits(pid_t pid) {
  std::istringstream limits(ReadFile(fs::path("/proc") / std::to_string(pid) / "limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream values(line.substr(14));
      std::string soft, hard;
      values >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return {};
}

TEST_F(StartupTest, EmptyDirectoryGetsBothCategoriesAndServes) {
  ASSERT_TRUE(start(validEnv()));
  for (const char* category : {"Attacks", "Defenses"}) {
    EXPECT_EQ(ReadFile(dir_ / "static" / category / ".ordered"), R"({"orders":null})") << category;
  }
  EXPECT_FALSE(fs::exists(dir_ / "static" / ".pv"));
  EXPECT_FALSE(fs::exists(dir_ / "static" / ".ordered"));
  const std::string reply = RawExchange(port_, "GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 404");
  EXPECT_NE(reply.find(R"({"error":"Not Found"})"), std::string::npos);
  stop();
  EXPECT_NE(err().find("SSL is not enabled."), std::string::npos);
  // The request log has a line for the request.
  EXPECT_NE(out().find("\"/v1/nothing\""), std::string::npos);
}

TEST_F(StartupTest, ExistingCategoriesAreLeftAlone) {
  fs::create_directories(dir_ / "static" / "Attacks");
  fs::create_directories(dir_ / "static" / "Defenses");
  const std::string ordered = R"({ "orders" : [ {"file_name":"x.md","order":1} ] })";
  std::ofstream(dir_ / "static" / "Attacks" / ".ordered") << ordered;
  std::ofstream(dir_ / "static" / ".pv", std::ios::binary) << std::string("\x05\0\0\0\0\0\0\0", 8);
  ASSERT_TRUE(start(validEnv(), {"-d", "1", "--ssl_cert", "/dev/null"}));
  stop();
  EXPECT_EQ(ReadFile(dir_ / "static" / "Attacks" / ".ordered"), ordered);
  EXPECT_FALSE(fs::exists(dir_ / "static" / "Defenses" / ".ordered"));
  EXPECT_NE(out().find("Directory depth should >= 2, now 1, make it 10."), std::string::npos);
  // A certificate without a key: plain HTTP.
  EXPECT_NE(err().find("SSL is not enabled."), std::string::npos);
}

// A read-only instance shares the library with a primary whose writes may be going
// on: it creates no category, sweeps no temporary file and only reads the counter.
TEST_F(StartupTest, ReadOnlyStartWritesNothing) {
  ASSERT_TRUE(start(validEnv(), {"--read_only"}));
  stop();
  EXPECT_FALSE(fs::exists(dir_ / "static"));
  EXPECT_NE(out().find("Read-only instance"), std::string::npos) << out();

  fs::create_directory(dir_ / "static");
  const fs::path leftover = dir_ / "static" / ".x.md.tmp-0123456789abcdef";
  std::ofstream(leftover) << "half";
  const std::string pv("\x05\0\0\0\0\0\0\0", 8);
  std::ofstream(dir_ / "static" / ".pv", std::ios::binary) << pv;
  Env env = validEnv();
  env["READ_ONLY"] = "true";
  ASSERT_TRUE(start(env));
  const std::string info =
      RawExchange(port_, "GET /v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(info.find(R"("PV":5)"), std::string::npos) << info;
  const std::string guest = RawExchange(
      port_, "POST /v1/auth/login/guest HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(guest.substr(0, 12), "HTTP/1.1 403") << guest;
  stop();
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(dir_ / "static" / "Attacks"));
  EXPECT_FALSE(fs::exists(dir_ / "static" / "Defenses"));
  EXPECT_EQ(ReadFile(dir_ / "static" / ".pv"), pv);
}

TEST_F(StartupTest, FailuresEndWithStatusOneAndAClearLine) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    Env env;
    std::string want;
  } cases[] = {
      {"category is a file",
       [](const fs::path& d) {
         fs::create_directories(d / "static");
         std::ofstream(d / "static" / "Attacks") << "x";
       },
       {},
       "expected directory, but found file"},
      {"counter is a directory",
       [](const fs::path& d) { fs::create_directories(d / "static" / ".pv"); },
       {},
       "expected file, but found directory"},
      {"counter too short",
       [](const fs::path& d) {
         fs::create_directories(d / "static");
         std::ofstream(d / "static" / ".pv") << "abc";
       },
       {},
       "static/.pv holds 3 bytes"},
      {"bad trusted proxy",
       [](const fs::path&) {},
       {{"TRUSTED_PROXIES", "10.0.0.1, nope"}},
       "Wrong TrustedProxies, invalid IP address: nope"},
      {"empty trusted proxy",
       [](const fs::path&) {},
       {{"TRUSTED_PROXIES", ""}},
       "Wrong TrustedProxies, invalid IP address: "},
      {"certificate that is not one",
       [](const fs::path& d) { std::ofstream(d / "bad.pem") << "not a certificate"; },
       {{"SSL_CERT", "bad.pem"}, {"SSL_KEY", "bad.pem"}},
       "open bad.pem: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "static");
    c.setup(dir_);
    Env env = validEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    EXPECT_FALSE(start(env)) << c.name;
    EXPECT_EQ(status_, 1) << c.name;
    EXPECT_NE(err().find(c.want), std::string::npos) << c.name << ": " << err();
  }
}

TEST_F(StartupTest, PortInUseEndsWithStatusOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(start(validEnv()));
  ::close(fd);
  EXPECT_EQ(status_, 1);
  EXPECT_NE(err().find("address already in use"), std::string::npos) << err();
}

// More connections than descriptors: accepting fails until some are freed. The
// server waits for that instead of retrying at once (a spinning core), and serves
// again once they are.
TEST_F(StartupTest, RunningOutOfDescriptorsNeitherSpinsNorStopsServing) {
#ifdef MKB_SANITIZED
  // UBSan opens a pipe for each check that memory is readable; with no descriptor left
  // that check fails, and it reports a bad object where there is none.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  nofile_ = rlimit{64, 128};
  ASSERT_TRUE(start(validEnv()));
  // The soft limit went up to the hard one at start.
  EXPECT_EQ(openFileLimits(pid_), "128 128");

  // The kernel completes these on the listen queue whether or not the server accepts
  // them.
  std::vector<int> clients;
  for (int i = 0; i < 300; ++i) {
    if (const int fd = ConnectTo(port_); fd >= 0) clients.push_back(fd);
  }
  ASSERT_GT(clients.size(), 128u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A spin detector, not a speed test: waiting costs next to nothing, while a spinning
  // thread takes all the CPU it is given, a good share of a core even on a machine
  // busy with other work. The bound is 5% of a core.
  const long before = cpuTicks(pid_);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long used = cpuTicks(pid_) - before;
  ASSERT_GE(before, 0);
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) * 3 / 20) << "CPU ticks in 3 s while out of descriptors";

  for (const int fd : clients) ::close(fd);
  std::string reply;
  for (int i = 0; i < 10 && reply.empty(); ++i) {
    reply = RawExchange(port_, "OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 204") << reply;
}

}  // namespace
