/*
 * Passes both option groups through Run with made-up arguments and a map in place of the
 * environment, then compares the error text and the settings left behind. The settings are global,
 * and run resets only the signing salt, so within a test each call starts from what the previous
 * one stored. The fixture puts everything back after each test, which is why the cases use TEST_F.
 */
#include "serverkit/flags/server_flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "serverkit/auth/salt.h"
#include "serverkit/flags/settings.h"

namespace serverkit::flags {
namespace {

// Runs the two groups with the given arguments and environment, the required salt
// supplied unless the case sets its own.
Status run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  App app{.name = "App"};
  // The server group goes first, so its checks run before the salt's, as the last test expects.
  // Elements of the braced list are const; taking each group by value gives a copy whose options
  // can be moved out.
  for (auto group : {ServerFlags(), AuthFlags()}) {
    for (auto& o : group) app.options.push_back(std::move(o));
  }
  // Looks for the key rather than a non-empty value, so a case can supply an empty salt and see it
  // refused.
  if (!env.contains("JWT_SALT")) env["JWT_SALT"] = std::string(32, 's');
  std::ostringstream out;
  auth::ResetJwtSaltForTest();
  // The lookup keeps an unset variable, nullopt, apart from one set to empty text, which is still
  // a value and gets checked.
  return Run(
      app, args,
      [&env](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      out);
}

std::string errorOf(const Status& st) { return st ? "" : st.error().Text(); }

// The settings are process-wide: put them back for the tests that run after these.
class ServerFlagsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ServerPort = "1423";
    SslCertPath.clear();
    SslKeyPath.clear();
    TrustedProxies.clear();
    JwtSalt.clear();
    auth::ResetJwtSaltForTest();
  }
};

TEST_F(ServerFlagsTest, PortRange) {
  const std::pair<std::string, std::string> cases[] = {
      {"1", ""},
      {"65535", ""},
      {"+80", ""},
      {"0", "flag port value 0 out of range[0-65535]."},
      {"abc", "flag port value 0 out of range[0-65535]."},
      {"", "flag port value 0 out of range[0-65535]."},
      {" 80", "flag port value 0 out of range[0-65535]."},
      {"65536", "flag port value 65536 out of range[0-65535]."},
      {"-1", "flag port value -1 out of range[0-65535]."},
      {"99999999999999999999", "flag port value 9223372036854775807 out of range[0-65535]."},
  };
  for (const auto& [port, want] : cases) {
    EXPECT_EQ(errorOf(run({"--port", port})), want) << port;
    // Holds for the refused ports as well: the text is stored even when the check fails, and
    // unchanged, so "+80" keeps its sign.
    EXPECT_EQ(ServerPort, port);
  }
  // The default is never checked; the environment's value is.
  EXPECT_EQ(errorOf(run({})), "");
  // The loop left its last, refused port in ServerPort, so this shows that the default is written
  // too.
  EXPECT_EQ(ServerPort, "1423");
  EXPECT_EQ(errorOf(run({}, {{"SERVER_PORT", "99999"}})),
            "flag port value 99999 out of range[0-65535].");
}

TEST_F(ServerFlagsTest, CertificateAndKeyMustBeFiles) {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/mkb-flags-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/cert.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // first check.
  std::ofstream(file) << "x";
  const std::string missing = dir + "/missing.pem";

  EXPECT_EQ(errorOf(run({"--ssl_cert", file, "-k", file})), "");
  EXPECT_EQ(SslCertPath, file);
  EXPECT_EQ(SslKeyPath, file);
  EXPECT_EQ(errorOf(run({"--ssl_cert="})), "");
  EXPECT_EQ(errorOf(run({"-c", missing})), "SSL cert " + missing + " is not exist.");
  EXPECT_EQ(errorOf(run({"--ssl_cert", dir})), "SSL cert " + dir + " is not exist.");
  EXPECT_EQ(errorOf(run({"-c", file + "/x"})), "SSL cert " + file + "/x is not exist.");
  EXPECT_EQ(errorOf(run({}, {{"SSL_KEY", dir}})), "SSL key " + dir + " is not exist.");
  // The certificate is checked before the key.
  EXPECT_EQ(errorOf(run({"-k", missing, "-c", dir})), "SSL cert " + dir + " is not exist.");

  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(ServerFlagsTest, TrustedProxiesAreTrimmedLoggedAndStored) {
  ::testing::internal::CaptureStdout();
  // Splitting and trimming happen before the option's check runs, so the log line and the stored
  // list both show the trimmed entries.
  ASSERT_TRUE(run({"--trusted_proxies", " 10.0.0.1 , 10.0.0.2 "}));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(TrustedProxies, std::vector<std::string>({"10.0.0.1", "10.0.0.2"}));
  EXPECT_NE(log.find("\"message\":\"Trust proxies: [10.0.0.1 10.0.0.2].\""), std::string::npos)
      << log;

  // An empty variable gives one empty entry, which start-up refuses later.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run({}, {{"TRUSTED_PROXIES", ""}}));
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(TrustedProxies, std::vector<std::string>({""}));
  EXPECT_NE(log.find("\"message\":\"Trust proxies: [].\""), std::string::npos) << log;
}

TEST_F(ServerFlagsTest, SaltLengthAndSigningSalt) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(32, 'a'), ""},
      {std::string(31, 'a'), "length of salt should be at least 32 bytes, but got 31"},
      {"", "length of salt should be at least 32 bytes, but got 0"},
  };
  for (const auto& [salt, want] : cases) {
    EXPECT_EQ(errorOf(run({}, {{"JWT_SALT", salt}})), want) << salt;
    EXPECT_EQ(JwtSalt, salt);
    // The signing salt is handed over before the length is tested.
    EXPECT_EQ(auth::JwtSalt(), salt);
  }
  EXPECT_EQ(errorOf(run({}, {{"JWT_SALT", "x"}, {"SERVER_PORT", "0"}})),
            "flag port value 0 out of range[0-65535].");
  EXPECT_EQ(auth::JwtSalt(), "");  // the failed port check came first
}

}  // namespace
}  // namespace serverkit::flags
