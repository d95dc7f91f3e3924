/*
 * Drives the parser through Run and HelpText and compares what it stored, printed, checked and
 * ran. Most tests are tables of argument lists and environments run through Fixture, whose App
 * writes values, check calls and positional arguments back into the fixture. Its environment is a
 * map, so those runs do not depend on the process environment. Recorded checks pile up in a
 * fixture, so each row makes a new one. The remaining tests build or alter an App by hand for list
 * merging, action errors, faulty tables and switches.
 */
#include "serverkit/flags/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace serverkit::flags {
namespace {

using Env = std::map<std::string, std::string>;

// A small app with one option of each type, two required ones and recording checks,
// so each test sees what the parser wrote, checked and ran.
struct Fixture {
  std::string port;
  std::vector<std::string> list;
  // Differs from the option's default of 10, so reading 10 after a run shows that Run wrote the
  // default here.
  uint64_t depth = 0;
  std::string salt;
  std::string pass;
  // A failing check is recorded too, since recorder adds the name before it looks at failing.
  std::vector<std::string> checked;  // names, in the order their checks ran
  std::vector<std::string> failing;  // checks that fail
  bool ran = false;
  std::vector<std::string> positional;
  std::string out;

  // The check holds a pointer to this fixture, so the fixture must stay in place while an App made
  // from it is in use. failing is read when the check runs, so a test may fill it at any time
  // before the run.
  Check recorder(const std::string& name) {
    return [this, name](const Value&) -> Status {
      checked.push_back(name);
      for (const auto& f : failing) {
        if (f == name) return Fail(name + " failed");
      }
      return {};
    };
  }

  // The default here is the opposite of run's: app() includes salt and pass, while run leaves them
  // out unless told. A test comparing output with HelpText(f.app()) therefore has to run with the
  // required options.
  App app(bool with_required = true) {
    App a{.name = "App", .usage = "An app", .version = "2.1"};
    a.options.push_back({.name = "port",
                         .alias = "p",
                         .env = "PORT",
                         .default_value = std::string("1423"),
                         .usage = "Port",
                         .destination = &port,
                         .check = recorder("port")});
    // Has no alias, so it also covers the help line with a single form.
    a.options.push_back({.name = "list",
                         .env = "LIST",
                         .default_value = std::vector<std::string>(),
                         .usage = "List",
                         .destination = &list,
                         .check = recorder("list")});
    a.options.push_back({.name = "depth",
                         .alias = "d",
                         .env = "DEPTH",
                         .default_value = uint64_t{10},
                         .usage = "Depth",
                         .destination = &depth,
                         .check = recorder("depth")});
    if (with_required) {
      a.options.push_back({.name = "salt",
                           .env = "SALT",
                           .default_value = std::string(),
                           .required = true,
                           .usage = "Salt",
                           .destination = &salt,
                           .check = recorder("salt")});
      a.options.push_back({.name = "pass",
                           .env = "PASS",
                           .default_value = std::string(),
                           .required = true,
                           .usage = "Pass",
                           .destination = &pass,
                           .check = recorder("pass")});
    }
    a.action = [this](const Context& ctx) -> Status {
      ran = true;
      positional = ctx.args;
      return {};
    };
    return a;
  }

  // Builds a fresh App for each call and keeps what was printed in out, replacing the text of an
  // earlier run. The checked names are not cleared.
  Status run(const std::vector<std::string>& args, const Env& env = {},
             bool with_required = false) {
    std::ostringstream os;
    const App a = app(with_required);
    auto st = flags::Run(
        a, args,
        [&env](std::string_view name) -> std::optional<std::string> {
          const auto it = env.find(std::string(name));
          // A key that is absent gives nullopt, while a key with an empty value gives "". The rows
          // on empty variables depend on that difference.
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        os);
    out = os.str();
    return st;
  }
};

using List = std::vector<std::string>;

// Follows each value from its source to its destination. The environment beats the default and the
// command line beats both, and a successful run prints nothing of its own.
TEST(CliTest, ValuesFromDefaultsEnvironmentAndCommandLine) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string port;
    List list;
    uint64_t depth;
    List positional;
  };
  // Columns are args, env, then the expected port, list, depth and positional. A bare leading zero
  // means octal, so "010" gives 8, and "0X1f" gives 31. With "serve" in front, "-p 9" is never
  // read as an option, so port stays "1423". In the "--" row the marker itself is dropped, but "-d
  // 3" after it stays positional.
  const Case cases[] = {
      {{}, {}, "1423", {}, 10, {}},
      {{}, {{"PORT", "8000"}, {"LIST", " a , b "}, {"DEPTH", "0x10"}}, "8000", {"a", "b"}, 16, {}},
      // An empty environment value counts, except for a number, where it is ignored.
      {{}, {{"PORT", ""}, {"LIST", ""}, {"DEPTH", ""}}, "", {""}, 10, {}},
      {{"--port", "9000"}, {{"PORT", "8000"}}, "9000", {}, 10, {}},
      {{"-port=9"}, {}, "9", {}, 10, {}},
      {{"--port=a=b"}, {}, "a=b", {}, 10, {}},
      {{"-p", "9"}, {}, "9", {}, 10, {}},
      {{"--p=9"}, {}, "9", {}, 10, {}},
      {{"-p", "1", "-p", "2"}, {}, "2", {}, 10, {}},
      {{"--port", "-5"}, {}, "-5", {}, 10, {}},
      {{"--port="}, {}, "", {}, 10, {}},
      // The first command-line list replaces the environment's, later ones append.
      {{"--list", "a,b", "-list", " c ,"}, {{"LIST", "x"}}, "1423", {"a", "b", "c", ""}, 10, {}},
      {{"-d", "010"}, {}, "1423", {}, 8, {}},
      {{"-d", "0o17"}, {}, "1423", {}, 15, {}},
      {{"-d=0b101"}, {}, "1423", {}, 5, {}},
      {{"-d", "0X1f"}, {}, "1423", {}, 31, {}},
      {{"-d", "0"}, {{"DEPTH", "7"}}, "1423", {}, 0, {}},
      {{"-d", "18446744073709551615"}, {}, "1423", {}, 18446744073709551615u, {}},
      // Option reading stops at the first non-option and after "--".
      {{"serve", "-p", "9"}, {}, "1423", {}, 10, {"serve", "-p", "9"}},
      {{"-p", "9", "--", "-d", "3"}, {}, "9", {}, 10, {"-d", "3"}},
      {{"-", "-p"}, {}, "1423", {}, 10, {"-", "-p"}},
  };
  for (const auto& c : cases) {
    // Rows have no names, so the label prints their input to tell which one failed.
    const std::string label =
        ::testing::PrintToString(c.args) + " env " + ::testing::PrintToString(c.env);
    Fixture f;
    const auto st = f.run(c.args, c.env);
    // The message is built only on failure, so error() is not called on a successful status.
    ASSERT_TRUE(st) << label << ": " << st.error().Text();
    EXPECT_EQ(f.port, c.port) << label;
    EXPECT_EQ(f.list, c.list) << label;
    EXPECT_EQ(f.depth, c.depth) << label;
    EXPECT_TRUE(f.ran) << label;
    EXPECT_EQ(f.positional, c.positional) << label;
    EXPECT_EQ(f.out, "") << label;
  }
}

// A usage error is both returned and printed ahead of the help text, and it ends the run before
// any check or the action.
TEST(CliTest, UsageErrorsPrintTheErrorAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string error;
  };
  // Messages show the option as typed, without its value: "-x=1" is reported as "-x". "08" fails
  // because the zero selects octal, and 18446744073709551616 is one more than 64 bits can hold.
  // The rows naming both forms parse without error and are refused only after the whole line has
  // been read.
  const Case cases[] = {
      {{"--nope"}, {}, "flag provided but not defined: --nope"},
      {{"-x=1"}, {}, "flag provided but not defined: -x"},
      {{"-p"}, {}, "flag needs an argument: -p"},
      {{"---p", "1"}, {}, "bad flag syntax: ---p"},
      {{"-=1"}, {}, "bad flag syntax: -=1"},
      {{"--help=true"}, {}, "flag does not take a value: --help"},
      {{"-d", "abc"}, {}, "invalid value \"abc\" for flag -d: parse error"},
      {{"--depth=08"}, {}, "invalid value \"08\" for flag --depth: parse error"},
      {{"-d", "0x"}, {}, "invalid value \"0x\" for flag -d: parse error"},
      {{"-d", "-1"}, {}, "invalid value \"-1\" for flag -d: parse error"},
      {{"-d", " 1"}, {}, "invalid value \" 1\" for flag -d: parse error"},
      {{"-d", "18446744073709551616"},
       {},
       "invalid value \"18446744073709551616\" for flag -d: value out of range"},
      {{},
       {{"DEPTH", "ten"}},
       "invalid value \"ten\" for environment variable DEPTH of flag depth: parse error"},
      {{"-p", "1", "--port", "2"}, {}, "Cannot use two forms of the same flag: p port"},
      {{"--version", "-v"}, {}, "Cannot use two forms of the same flag: v version"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Fixture f;
    const auto st = f.run(c.args, c.env);
    ASSERT_FALSE(st) << label;
    EXPECT_EQ(st.error().Text(), c.error) << label;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the output begins with this text.
    EXPECT_EQ(f.out.rfind("Incorrect Usage: " + c.error + "\n\nNAME:\n", 0), 0u) << label << f.out;
    EXPECT_NE(f.out.find("GLOBAL OPTIONS:"), std::string::npos) << label;
    EXPECT_FALSE(f.ran) << label;
    EXPECT_TRUE(f.checked.empty()) << label;
  }
}

// The required options are missing and port's check is set to fail, so these runs succeed only if
// help and version come before both steps.
TEST(CliTest, HelpAndVersionNeedNoRequiredOptions) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  // "-v -h" prints help, whatever the order on the line. The "x" after "-version" is positional
  // and changes nothing.
  const Case cases[] = {
      {{"-h"}, true},  {{"--help"}, true},     {{"-help"}, true},          {{"-v", "-h"}, true},
      {{"-v"}, false}, {{"--version"}, false}, {{"-version", "x"}, false},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Fixture f;
    f.failing = {"port"};
    const auto st = f.run(c.args, {{"PORT", "bad"}}, /*with_required=*/true);
    ASSERT_TRUE(st) << label << ": " << st.error().Text();
    if (c.help) {
      // HelpText reads the table and not the destinations, so a new App gives the same text
      // although the run has set port to "bad".
      EXPECT_EQ(f.out, HelpText(f.app())) << label;
    } else {
      EXPECT_EQ(f.out, "App version 2.1\n") << label;
    }
    EXPECT_FALSE(f.ran) << label;
    EXPECT_TRUE(f.checked.empty()) << label;
  }
}

TEST(CliTest, MissingRequiredOptionsAreNamedInOptionOrder) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string error;  // empty: the run succeeds
  };
  // "serve" fails as well, because required options are looked at before the positional arguments
  // are used. In the last row "-salt=" carries empty text and "-pass" takes the empty argument
  // after it; both count as given.
  const Case cases[] = {
      {{}, {}, "Required flags \"salt, pass\" not set"},
      {{"serve"}, {}, "Required flags \"salt, pass\" not set"},
      {{"--salt", "s"}, {}, "Required flag \"pass\" not set"},
      {{}, {{"PASS", "p"}}, "Required flag \"salt\" not set"},
      // An empty environment value is still given.
      {{}, {{"PASS", ""}, {"SALT", ""}}, ""},
      {{"-salt=", "-pass", ""}, {}, ""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Fixture f;
    const auto st = f.run(c.args, c.env, /*with_required=*/true);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << label;
      EXPECT_EQ(f.out, "") << label;
      // port, list and depth keep their defaults here, so their checks do not run.
      EXPECT_EQ(f.checked, List({"salt", "pass"})) << label;
      continue;
    }
    ASSERT_FALSE(st) << label;
    EXPECT_EQ(st.error().Text(), c.error) << label;
    // The output is the help text alone, with no "Incorrect Usage" line in front.
    EXPECT_EQ(f.out, HelpText(f.app())) << label;
    EXPECT_TRUE(f.checked.empty()) << label;
    EXPECT_FALSE(f.ran) << label;
  }
}

TEST(CliTest, ChecksRunInOptionOrderOnlyForGivenOptions) {
  Fixture f;
  // depth is given on the command line before port, but port comes first in the table.
  f.failing = {"depth", "port"};
  auto st = f.run({"-d", "3", "-p", "1"}, {{"LIST", "a"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "port failed");
  // depth would fail as well and list was given too, so a single name shows that the first failure
  // stops the later checks.
  EXPECT_EQ(f.checked, List({"port"}));
  EXPECT_EQ(f.out, "");  // no help text after a failed check
  EXPECT_FALSE(f.ran);

  Fixture g;
  g.failing = {"port"};  // a failing check of an option that is not given never runs
  st = g.run({"-d", "3"}, {{"LIST", "a"}});
  ASSERT_TRUE(st);
  // Table order again, although list came from the environment and depth from the command line.
  EXPECT_EQ(g.checked, List({"list", "depth"}));
  EXPECT_TRUE(g.ran);
}

// The list comes from the environment and from two occurrences on the command line, and the check
// must see the merged result once.
TEST(CliTest, ChecksSeeTheFinalValue) {
  App app{.name = "App"};
  std::string seen;
  // No destination is set: the check is handed the parsed value itself, so it does not need one.
  app.options.push_back({.name = "list",
                         .env = "LIST",
                         .default_value = List(),
                         .check = [&seen](const Value& v) -> Status {
                           for (const auto& item : std::get<List>(v)) seen += "[" + item + "]";
                           return {};
                         }});
  std::ostringstream out;
  const std::vector<std::string> args = {"-list", "a, b", "--list=c"};
  ASSERT_TRUE(flags::Run(
      app, args, [](std::string_view) { return std::optional<std::string>("z"); }, out));
  // A leading "[z]" would mean that the environment's list had survived, and repeated items that
  // the check had run before the list was complete.
  EXPECT_EQ(seen, "[a][b][c]");
}

// The word help is acted on only after the required options are satisfied, so both are supplied
// here. The "extra" behind it has no effect.
TEST(CliTest, PositionalHelpPrintsHelpOnceRequiredOptionsAreThere) {
  for (const std::string cmd : {"help", "h"}) {
    Fixture f;
    const auto st = f.run({cmd, "extra"}, {{"SALT", "s"}, {"PASS", "p"}}, true);
    ASSERT_TRUE(st) << cmd;
    EXPECT_EQ(f.out, HelpText(f.app())) << cmd;
    EXPECT_FALSE(f.ran) << cmd;
  }
}

TEST(CliTest, ActionErrorEndsTheRun) {
  Fixture f;
  App app = f.app(false);
  // Replaces the fixture's action. Putting the first argument into the error shows both that the
  // action receives the positional arguments and that its error comes back unchanged.
  app.action = [](const Context& ctx) -> Status { return Fail("refused " + ctx.args.at(0)); };
  std::ostringstream out;
  const std::vector<std::string> args = {"serve"};
  const auto st = flags::Run(
      app, args, [](std::string_view) { return std::nullopt; }, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused serve");
  EXPECT_EQ(out.str(), "");
}

TEST(CliTest, HelpTextLayout) {
  Fixture f;
  // The longest form, "--depth value, -d value", has 23 characters and is followed by two spaces;
  // "--port value, -p value" has 22 and gets three. The empty defaults of list, salt and pass are
  // left out.
  EXPECT_EQ(HelpText(f.app()),
            "NAME:\n"
            "   App - An app\n"
            "\n"
            "USAGE:\n"
            "   App [global options] [command]\n"
            "\n"
            "VERSION:\n"
            "   2.1\n"
            "\n"
            "COMMANDS:\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --port value, -p value   Port (default: \"1423\") [$PORT]\n"
            "   --list value             List [$LIST]\n"
            "   --depth value, -d value  Depth (default: 10) [$DEPTH]\n"
            "   --salt value             Salt [$SALT]\n"
            "   --pass value             Pass [$PASS]\n"
            "   --help, -h               show help\n"
            "   --version, -v            print the version\n");
}

// The first table pairs a number with a text destination. The second uses the alias h, which the
// built-in help already has. HelpText is enough to show both, as it builds the same slots as Run.
TEST(CliTest, OptionTableMistakesAreProgrammingFaults) {
  std::string text;
  App bad_type{.name = "App"};
  bad_type.options.push_back({.name = "n", .default_value = uint64_t{1}, .destination = &text});
  EXPECT_THROW((void)HelpText(bad_type), std::logic_error);
  App clash{.name = "App"};
  clash.options.push_back({.name = "host", .alias = "h", .default_value = std::string()});
  EXPECT_THROW((void)HelpText(clash), std::logic_error);
}

// A switch is on when named alone, takes =true/=false, reads its environment variable
// (empty: unset), never swallows the next argument, and refuses other words.
TEST(CliTest, SwitchesTakeNoArgument) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    bool want;
    std::vector<std::string> positional;
  };
  // "next" stays positional because a switch named alone does not look at the following argument.
  // "--ro=false" turns off what RO=1 had turned on, and an empty RO leaves the default.
  const std::vector<Case> cases = {
      {{}, {}, false, {}},
      {{"--ro"}, {}, true, {}},
      {{"-ro", "next"}, {}, true, {"next"}},
      {{"--ro=false"}, {{"RO", "1"}}, false, {}},
      {{"--ro=T"}, {}, true, {}},
      {{}, {{"RO", "true"}}, true, {}},
      {{}, {{"RO", ""}}, false, {}},
  };
  for (const auto& c : cases) {
    bool on = false;
    std::vector<std::string> positional;
    App a{.name = "App"};
    a.options.push_back({.name = "ro", .env = "RO", .default_value = false, .destination = &on});
    a.action = [&positional](const Context& ctx) -> Status {
      positional = ctx.args;
      return {};
    };
    std::ostringstream out;
    auto env = [&c](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    ASSERT_TRUE(flags::Run(a, c.args, env, out)) << c.args.size();
    EXPECT_EQ(on, c.want) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(positional, c.positional);
  }
  bool on = false;
  App a{.name = "App"};
  a.options.push_back(
      {.name = "ro", .env = "RO", .default_value = false, .usage = "Read", .destination = &on});
  std::ostringstream out;
  // Passes ProcessEnv instead of a map, so the lookup in the real environment is used here.
  auto st = flags::Run(a, std::vector<std::string>{"--ro=maybe"}, ProcessEnv, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(invalid value "maybe" for flag --ro: parse error)");
  // A switch shows no " value" and a default of false is left out. "--version, -v" is the longest
  // form with 13 characters, so the 4 of "--ro" are followed by 11 spaces.
  EXPECT_NE(HelpText(a).find("   --ro           Read [$RO]\n"), std::string::npos) << HelpText(a);
}

}  // namespace
}  // namespace serverkit::flags
