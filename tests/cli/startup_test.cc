// Start-up as a user meets it: the built program in a temporary working directory,
// its output captured in files, stopped by PID once a case has what it needs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/tar_archive.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

using mkbcli::FreePort;
using mkbcli::ReadFile;

// A connection to the port on 127.0.0.1; -1 when it fails.
int connectTo(uint16_t port) {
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

// One request on a fresh connection; empty when nothing answers within wait_ms. Called
// as ::exchange where a std::string is passed, which std::exchange would take.
std::string exchange(uint16_t port, const std::string& request, int wait_ms = 2000) {
  const int fd = connectTo(port);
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
      if (!exchange(port_, "OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").empty()) {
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
        exchange(port_,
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

TEST_F(StartupTest, EmptyDirectoryGetsBothCategoriesAndServes) {
  ASSERT_TRUE(start(validEnv()));
  for (const char* category : {"Attacks", "Defenses"}) {
    EXPECT_EQ(ReadFile(dir_ / "static" / category / ".ordered"), R"({"orders":null})") << category;
  }
  EXPECT_FALSE(fs::exists(dir_ / "static" / ".pv"));
  EXPECT_FALSE(fs::exists(dir_ / "static" / ".ordered"));
  const std::string reply = exchange(port_, "GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n");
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
      exchange(port_, "GET /v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(info.find(R"("PV":5)"), std::string::npos) << info;
  const std::string guest =
      exchange(port_, "POST /v1/auth/login/guest HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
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
    if (const int fd = connectTo(port_); fd >= 0) clients.push_back(fd);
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
    reply = exchange(port_, "OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 204") << reply;
}

}  // namespace

// Hidden temporary files in the library, anywhere below it.
std::vector<fs::path> tempFiles(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// A server killed in the middle of writing an upload leaves its temporary files; the
// next start removes them, and says so, but never one whose write is still going on.
TEST_F(StartupTest, KilledWritesLeaveNothingAfterTheNextStart) {
  const fs::path attacks = dir_ / "static" / "Attacks";
  // An upload large enough that its writes take a while; the server is killed as soon
  // as one of its temporary files shows up. Should the write finish in that instant,
  // the next attempt catches one.
  std::string doc;
  while (doc.size() < (24u << 20)) doc += "A line of *Markdown* with `code` in it.\n";
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\n"
      "Attacks\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"big.md\"\r\n\r\n" +
      doc + "\r\n--b--\r\n";
  size_t killed = 0;
  for (int attempt = 0; attempt < 3 && killed == 0; ++attempt) {
    ASSERT_TRUE(start(validEnv()));
    const std::string token = adminToken();
    ASSERT_FALSE(token.empty()) << out();
    const std::string request =
        "POST /v1/admin/upload HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
        "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::thread client([&] { exchange(port_, request); });
    bool caught = false;
    for (int i = 0; i < 60000 && !caught; ++i) {
      caught = !tempFiles(attacks).empty();
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop();
    client.join();
    killed = tempFiles(attacks).size();
  }
  ASSERT_GE(killed, 1U) << "no write was caught in progress";

  // One more leftover deeper down, and one file of a write that is still going on: its
  // writer (this test, here) holds the lock.
  fs::create_directories(attacks / "sub");
  std::ofstream(attacks / "sub" / ".x.md.tmp-0123456789abcdef") << "half";
  const fs::path busy = attacks / ".busy.md.tmp-fedcba9876543210";
  std::ofstream(busy) << "in progress";
  const int busy_fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy_fd, 0);
  ASSERT_EQ(::flock(busy_fd, LOCK_EX), 0);

  ASSERT_TRUE(start(validEnv()));
  stop();
  ::close(busy_fd);
  EXPECT_EQ(tempFiles(dir_ / "static"), std::vector<fs::path>{busy});
  EXPECT_NE(out().find("Removed " + std::to_string(killed + 1) + " temporary files ("),
            std::string::npos)
      << out();
}

// The search index follows the library on disk: a corrupt index found at start-up is
// made again from the library and logged, and what an operator writes or removes on
// disk, without the API, is findable or gone within two seconds.
TEST_F(StartupTest, SearchFollowsTheLibraryOnDisk) {
  fs::create_directories(dir_ / "static" / "Attacks" / "Web");
  std::ofstream(dir_ / "static" / "Attacks" / "Web" / "kept.md") << "# Kept\n\nmarmalade\n";
  fs::create_directories(dir_ / "var" / "search");
  std::ofstream(dir_ / "var" / "search" / "iamglass") << "not an index";
  std::ofstream(dir_ / "var" / "search" / "postlist.glass") << "garbage";
  ASSERT_TRUE(start(validEnv()));
  const auto search = [&](const std::string& word) {
    const std::string request =
        "GET /v1/search?q=" + word + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    return exchange(port_, request.c_str());
  };
  // Polls until the answer for word does (not) name file, for at most `within`.
  const auto waitFor = [&](const std::string& word, const std::string& file, bool present,
                           std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string reply;
    do {
      reply = search(word);
      if ((reply.find("\"file_name\":\"" + file + "\"") != std::string::npos) == present) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << word << (present ? " not found" : " still found") << ": " << reply;
    return false;
  };
#ifdef MKB_SANITIZED
  constexpr std::chrono::milliseconds kFresh(6000);
#else
  constexpr std::chrono::milliseconds kFresh(2000);
#endif
  ASSERT_TRUE(waitFor("marmalade", "kept.md", true, std::chrono::milliseconds(10000)));
  EXPECT_NE(out().find("search index var/search cannot be opened"), std::string::npos) << out();

  const fs::path outside = dir_ / "static" / "Defenses" / "deep" / "outside.md";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "# Outside\n\n## Written on disk\n\nquinoa salad\n";
  EXPECT_TRUE(waitFor("quinoa", "outside.md", true, kFresh));
  fs::remove_all(outside.parent_path());
  EXPECT_TRUE(waitFor("quinoa", "outside.md", false, kFresh));
  EXPECT_TRUE(waitFor("marmalade", "kept.md", true, kFresh));
}

// A form's request: fields, then the file part.
std::string formRequest(const std::string& path, const std::string& token,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& file_name, const std::string& file) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
  }
  body += "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\n\r\n" + file + "\r\n--b0undary--\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + token +
         "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Killed in the middle of an import, just after uploads whose index changes it had
// not yet committed, and started again with the client sending the import once more:
// once searches say the index caught up, every document on disk is found.
TEST_F(StartupTest, ARestartFindsEveryDocumentOnceTheIndexCaughtUp) {
  ASSERT_TRUE(start(validEnv()));
  std::string token = adminToken();
  ASSERT_FALSE(token.empty()) << out();
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    const std::string reply =
        ::exchange(port_, formRequest("/v1/admin/upload", token, {{"full_path", "Defenses"}},
                                      "up" + n + ".md", "# Up\n\nuploadx" + n + "\n"));
    ASSERT_NE(reply.find("\"code\":0,"), std::string::npos) << reply;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1200; ++i) {
    const std::string n = std::to_string(i);
    files.emplace_back("batch/i" + n + ".md", "# Imported\n\nimportedx" + n + "\n");
  }
  const auto importRequest = [&] {
    return formRequest("/v1/admin/import", token, {{"full_path", "Attacks"}}, "lib.tar",
                       mkbtest::TarOf(files));
  };
  std::thread importer([&, request = importRequest()] { (void)::exchange(port_, request, 60000); });
  // Killed once the import's first documents are in place.
  const auto writing = [batch = dir_ / "static" / "Attacks" / "batch"] {
    std::error_code ec;
    for (fs::directory_iterator it(batch, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".md") return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !writing(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
  importer.join();

  ASSERT_TRUE(start(validEnv()));
  token = adminToken();
  for (int i = 1200; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    files.emplace_back("batch/i" + n + ".md", "# Imported\n\nimportedx" + n + "\n");
  }
  const std::string imported = ::exchange(port_, importRequest(), 60000);
  ASSERT_NE(imported.find("\"code\":0,"), std::string::npos) << imported.substr(0, 300);
  const auto search = [&](const std::string& word) {
    return ::exchange(
        port_, "GET /v1/search?q=" + word + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  for (int i = 0; i < 3000 && search("anything").find("\"indexing\":false") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> unfound;
  size_t documents = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "static")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.front() == '.' || !name.ends_with(".md")) continue;
    ++documents;
    const std::string text = ReadFile(e.path());
    const std::string word =
        text.substr(text.rfind("\n\n") + 2, text.size() - text.rfind("\n\n") - 3);
    if (search(word).find("\"file_name\":\"" + name + "\"") == std::string::npos) {
      unfound.push_back(e.path().lexically_relative(dir_ / "static").string());
    }
  }
  EXPECT_EQ(documents, 1505u);
  EXPECT_EQ(unfound.size(), 0u) << unfound.front() << " and " << unfound.size() - 1 << " more";
}

// A move cut short by a crash after any of its steps is finished at the next start:
// the document and its HTML are where they went, both folders' ranks as after the
// move, nothing lost or listed twice, and no journal left.
TEST_F(StartupTest, AMoveCutShortIsFinishedAtTheNextStart) {
  const fs::path from = dir_ / "static" / "Attacks" / "From";
  const fs::path into = dir_ / "static" / "Defenses" / "Into";
  const auto ordered = [](const fs::path& dir, const std::string& list) {
    std::ofstream(dir / ".ordered") << "{\"orders\":" << list << "}";
  };
  const auto rankList = [](const std::string& text) {
    // The stored form, compact: the entries in stored order.
    return text.substr(text.find('[') == std::string::npos ? 0 : text.find('['));
  };
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE("crash after step " + std::to_string(step));
    fs::remove_all(dir_ / "static");
    fs::remove_all(dir_ / "var");
    fs::create_directories(from);
    fs::create_directories(into);
    ordered(dir_ / "static" / "Attacks", R"([{"file_name":"From","order":1}])");
    ordered(dir_ / "static" / "Defenses", R"([{"file_name":"Into","order":1}])");
    ordered(from, R"([{"file_name":"first.md","order":1},{"file_name":"doc.md","order":2},)"
                  R"({"file_name":"third.md","order":3}])");
    ordered(into, R"([{"file_name":"x.md","order":1},{"file_name":"y.md","order":2}])");
    for (const char* n : {"first.md", "doc.md", "third.md"}) std::ofstream(from / n) << n;
    std::ofstream(from / "doc.md.html") << "<p>doc</p>";
    for (const char* n : {"x.md", "y.md"}) std::ofstream(into / n) << n;

    Env crashing = validEnv();
    crashing["MKB_TEST_MOVE_CRASH_AFTER"] = std::to_string(step);
    ASSERT_TRUE(start(crashing));
    const std::string token = adminToken();
    ASSERT_FALSE(token.empty()) << out();
    const std::string body =
        R"({"full_path":"Attacks/From","file_name":"doc.md","to_path":"Defenses/Into"})";
    const std::string request =
        "POST /v1/admin/move HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    exchange(port_, request);
    int wstatus = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; ++i) {
      ended = ::waitpid(pid_, &wstatus, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ended, pid_) << "the program did not stop at the crash point";
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 75);

    ASSERT_TRUE(start(validEnv()));
    stop();
    EXPECT_EQ(ReadFile(into / "doc.md"), "doc.md");
    EXPECT_EQ(ReadFile(into / "doc.md.html"), "<p>doc</p>");
    EXPECT_FALSE(fs::exists(from / "doc.md"));
    EXPECT_FALSE(fs::exists(from / "doc.md.html"));
    EXPECT_EQ(rankList(ReadFile(from / ".ordered")),
              R"([{"file_name":"first.md","order":1},{"file_name":"third.md","order":2}]})");
    EXPECT_EQ(rankList(ReadFile(into / ".ordered")),
              R"([{"file_name":"x.md","order":1},{"file_name":"y.md","order":3},)"
              R"({"file_name":"doc.md","order":2}]})");
    EXPECT_TRUE(fs::is_empty(dir_ / "var" / "journal"));
    EXPECT_NE(out().find("Finishing the move of Attacks/From/doc.md"), std::string::npos);
  }
}
