/*
 * Runs the flag library in process over five of the options and looks at both the error text and
 * the globals the options write. Those globals outlive a run, so the tests reset some of them by
 * hand. The real environment plays no part.
 */
#include "utils/flags/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "utils/flags/settings.h"

namespace marrow::utils::flags {
namespace {

using serverkit::flags::App;

// The lookup passed to Run finds no variable, so values come from args and defaults alone. An
// empty result means success.
std::string run(const std::vector<std::string>& args) {
  App app{.name = "App",
          .options = {DirDepthOption(), AdminUsernameOption(), AdminPasswordOption(),
                      InfoCacheOption(), ReadOnlyOption()}};
  std::ostringstream out;
  const auto st = serverkit::flags::Run(
      app, args, [](std::string_view) { return std::nullopt; }, out);
  return st ? "" : st.error().Text();
}

TEST(OptionsTest, AdminCredentialsAreStoredThenMeasuredInBytes) {
  struct Case {
    std::vector<std::string> args;
    std::string username;
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {{"--admin.password", "12345678"}, "admin", "12345678", ""},
      {{"--admin.password", "1234567"},
       "admin",
       "1234567",
       "length of admin.password should be at least 8 chars, but got 7."},
      // Two three-byte characters are six bytes long.
      {{"--admin.username", "\xe6\x97\xa5\xe6\x9c\xac", "--admin.password", "12345678"},
       "\xe6\x97\xa5\xe6\x9c\xac",
       "12345678",
       ""},
      // The failing user-name check ends the run before the password is stored.
      {{"-admin.username=root", "-admin.password=12345678"},
       "root",
       "",
       "length of admin.username should be at least 5 chars, but got 4."},
  };
  for (const auto& c : cases) {
    AdminUsername = "admin";
    // Without this the password stored by an earlier case would remain, and the last case, which
    // expects it empty, would fail.
    AdminPassword.clear();
    EXPECT_EQ(run(c.args), c.error) << c.username;
    EXPECT_EQ(AdminUsername, c.username);
    EXPECT_EQ(AdminPassword, c.password);
  }
  EXPECT_EQ(run({}), "Required flag \"admin.password\" not set");
  AdminUsername = "admin";
  AdminPassword.clear();
}

TEST(OptionsTest, DirDepthTakesAnyBase) {
  // A 0x prefix reads as hexadecimal and a leading 0 as octal, so 010 gives 8. A plain 0 is stored
  // as it is, below the advised 2.
  const std::pair<std::string, uint64_t> cases[] = {{"0x10", 16}, {"010", 8}, {"0", 0}, {"3", 3}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(run({"-d", text, "--admin.password", "12345678"}), "") << text;
    EXPECT_EQ(DirDepth, want) << text;
  }
  DirDepth = 10;
}

TEST(OptionsTest, InfoCacheIsOnOrOffAndReadOnlyASwitch) {
  EXPECT_EQ(run({"--info_cache=off", "--read_only", "--admin.password", "12345678"}), "");
  EXPECT_FALSE(InfoCache);
  EXPECT_TRUE(ReadOnly);
  EXPECT_EQ(run({"--info_cache", "on", "--admin.password", "12345678"}), "");
  EXPECT_TRUE(InfoCache);
  // The run above left out --read_only, so the default of false was written over the true from the
  // first run.
  EXPECT_FALSE(ReadOnly);
  EXPECT_EQ(run({"--info_cache", "no", "--admin.password", "12345678"}),
            "flag info_cache should be on or off, but got no.");
  InfoCache = true;
}

}  // namespace
}  // namespace marrow::utils::flags
