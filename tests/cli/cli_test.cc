// The command line as a user meets it: the built program runs in a temporary working
// directory with only the environment each case sets. No case gets past the checks
// without a positional argument, so none starts a server; a run that outlives its
// deadline is killed all the same.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;  // exit status, -1 when the run was killed
  std::string out;
  std::string err;
};

// Exactly the 32 bytes the salt check asks for. kValid copies it, so it must be defined first.
const std::string kSalt(32, 's');
const Env kValid = {{"JWT_SALT", kSalt}, {"ADMIN_PASSWORD", "password"}};

// Gives each case a fresh working directory and runs the program there. run() returns only after
// the child has been reaped, so TearDown removes the directory once the program is gone.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mkb-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Passing an error_code keeps remove_all from throwing on a file-system error, so a failed
    // clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs the program to its end and collects its exit status and both output streams. The program
  // gets env and nothing from the test's own environment. A failed pipe or a timeout is recorded
  // as a test failure and leaves the status at -1.
  Outcome run(const std::vector<std::string>& args, const Env& env = {}) {
    int out_pipe[2], err_pipe[2];
    // These pipe ends close at exec, while the dup2 copies made in the child stay open because
    // dup2 clears the flag. The program thus holds each write end only as its stdout or stderr.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return {};
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv = {const_cast<char*>(MKB_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers are taken once env_strings is complete, as a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      // Status 127 marks a child that never became the program. The chdir comes before execve, so
      // a relative MKB_BINARY would be looked up in dir_.
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::execve(MKB_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both pipes are polled together: reading one to its end first could hang when the program
    // fills the other and blocks on writing.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open_fds = 2;
    bool killed = false;
    // Normally ends when both streams reach end of file, which can come only because the parent
    // closed its own write ends above.
    while (open_fds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is worked out afresh each round, so output that arrives slowly cannot
      // stretch the 20 seconds.
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          // poll ignores a negative descriptor, and the clean-up loop below skips it, so it is not
          // closed twice.
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    EXPECT_FALSE(killed) << "the program did not end in time";
    // A program ended by a signal of its own also keeps the status of -1.
    if (!killed && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    return o;
  }

  // env is a copy, so kValid stays as it is. Values in more win; an empty one sets the variable to
  // empty and does not remove it.
  static Env with(Env env, const Env& more) {
    for (const auto& [k, v] : more) env[k] = v;
    return env;
  }

  std::string dir_;
};

bool hasHelp(const std::string& out) {
  return out.find("NAME:\n   Marrow-KB - Marrow KB\n") != std::string::npos &&
         out.find("GLOBAL OPTIONS:\n") != std::string::npos;
}

TEST_F(CliTest, NoOptionsNamesBothRequiredOptions) {
  const Outcome o = run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(hasHelp(o.out)) << o.out;
  EXPECT_EQ(o.err, "Required flags \"jwt_salt, admin.password\" not set\n");
}

TEST_F(CliTest, HelpAndVersionNeedNothingElse) {
  for (const std::string flag : {"-h", "--help"}) {
    // No environment is given: help has to win over the missing required options.
    const Outcome o = run({flag});
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_TRUE(hasHelp(o.out)) << o.out;
    EXPECT_EQ(o.err, "") << flag;
  }
  const Outcome h = run({"-h"});
  for (const std::string line :
       {"VERSION:\n   1.0.0\n", "help, h  Shows a list of commands or help for one command\n",
        "--port value, -p value", "Server port (default: \"1423\") [$SERVER_PORT]\n",
        "Directory max depth, at least 2 (default: 10) [$DIR_DEPTH]\n", "--trusted_proxies value",
        "[$ADMIN_PASSWORD]\n", "--help, -h", "--version, -v"}) {
    EXPECT_NE(h.out.find(line), std::string::npos) << line;
  }
  const Outcome v = run({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Marrow-KB version 1.0.0\n");
  EXPECT_EQ(v.err, "");
}

TEST_F(CliTest, FailedChecksPrintOnlyTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const Case cases[] = {
      {{"--port", "0"}, kValid, "flag port value 0 out of range[0-65535]."},
      {{"-p", "abc"}, kValid, "flag port value 0 out of range[0-65535]."},
      {{"-port=65536"}, kValid, "flag port value 65536 out of range[0-65535]."},
      {{},
       with(kValid, {{"SERVER_PORT", "99999"}}),
       "flag port value 99999 out of range[0-65535]."},
      {{},
       with(kValid, {{"JWT_SALT", ""}}),
       "length of salt should be at least 32 bytes, but got 0"},
      {{"--jwt_salt", std::string(31, 's')},
       kValid,
       "length of salt should be at least 32 bytes, but got 31"},
      // Checks stop at the first failure, in option order.
      {{"--admin.password", "short", "--port", "0"},
       kValid,
       "flag port value 0 out of range[0-65535]."},
      {{"-c", "missing.pem"}, kValid, "SSL cert missing.pem is not exist."},
      {{"--ssl_key", "."}, kValid, "SSL key . is not exist."},
      {{"--admin.username", "root"},
       kValid,
       "length of admin.username should be at least 5 chars, but got 4."},
      {{"--upload_limit", "lots"},
       kValid,
       "flag upload_limit: invalid size \"lots\": want a number of bytes, e.g. 256MiB"},
      {{},
       with(kValid, {{"UPLOAD_LIMIT", "10"}}),
       "flag upload_limit should be at least 1 KiB, but got 10."},
      {{"--convert_memory=512K"},
       kValid,
       "flag convert_memory should be at least 1 MiB, but got 512K."},
  };
  for (const auto& c : cases) {
    // The label holds only the arguments, so cases that differ in their environment alone print
    // alike.
    const std::string label = ::testing::PrintToString(c.args);
    const Outcome o = run(c.args, c.env);
    EXPECT_EQ(o.status, 1) << label;
    EXPECT_EQ(o.err, c.err + "\n") << label;
    EXPECT_FALSE(hasHelp(o.out)) << label << o.out;
  }
}

TEST_F(CliTest, UsageErrorsPrintHelpToo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-c", "a.pem", "--ssl_cert", "b.pem"}, "Cannot use two forms of the same flag: c ssl_cert"},
      {{"--dirDepth", "ten"}, "invalid value \"ten\" for flag --dirDepth: parse error"},
      {{"--verbose"}, "flag provided but not defined: --verbose"},
      {{"--port"}, "flag needs an argument: --port"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    // Each case runs with kValid, so a missing required option cannot be the cause of the failure.
    const Outcome o = run(c.args, kValid);
    EXPECT_EQ(o.status, 1) << label;
    EXPECT_EQ(o.err, c.err + "\n") << label;
    // rfind with position 0 matches only at the start, so this asks for a prefix: the message
    // comes before the help text.
    EXPECT_EQ(o.out.rfind("Incorrect Usage: " + c.err + "\n\n", 0), 0u) << label << o.out;
    EXPECT_TRUE(hasHelp(o.out)) << label;
  }
}

TEST_F(CliTest, PositionalArguments) {
  const Outcome serve = run({"serve"}, kValid);
  EXPECT_EQ(serve.status, 1);
  EXPECT_EQ(serve.err, "invalid command: \"serve\"\n");

  // The argument a"b comes back in quotes, with its inner quote escaped by a backslash.
  const Outcome quoted = run({"-d", "3", "a\"b"}, kValid);
  EXPECT_EQ(quoted.status, 1);
  EXPECT_EQ(quoted.err, "invalid command: \"a\\\"b\"\n");

  for (const std::string cmd : {"help", "h"}) {
    const Outcome o = run({cmd}, kValid);
    EXPECT_EQ(o.status, 0) << cmd;
    EXPECT_TRUE(hasHelp(o.out)) << o.out;
    EXPECT_EQ(o.err, "") << cmd;
  }
  // Nothing is written to the working directory before the checks pass.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
