#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "serverkit/error/error.h"

// A small command-line parser: options with long names, one-letter aliases and
// environment-variable fallbacks, required options, per-option checks, and generated
// help and version output.
namespace serverkit::flags {

// The value of an option. The alternative held by an option's default fixes its
// type: text, a comma-separated list of text, an unsigned 64-bit integer, or a
// switch (bool), which is on when named alone ("--read_only") and also takes
// "=true" / "=false" (1, t, T, TRUE, True and their opposites) on the command line
// or in its environment variable.
using Value = std::variant<std::string, std::vector<std::string>, uint64_t, bool>;

// Where an option's value lands. It must point to the same type as the option's
// value, or be empty when the option writes no setting.
using Destination =
    std::variant<std::monostate, std::string*, std::vector<std::string>*, uint64_t*, bool*>;

// Runs on the final value of an option that was given on the command line or by its
// environment variable; a failure ends the run with the error's text.
using Check = std::function<Status(const Value&)>;

// Every member has an initializer so that tables can name only what they set.
struct Option {
  std::string name{};
  std::string alias{};  // one letter, or empty
  std::string env{};    // environment variable, or empty
  Value default_value{};
  bool required = false;
  std::string usage{};
  Destination destination{};
  Check check{};
};

// What the application action sees of the command line.
struct Context {
  std::vector<std::string> args{};  // positional arguments, in order
};

using Action = std::function<Status(const Context&)>;

struct App {
  std::string name{};
  std::string usage{};
  std::string version{};
  std::vector<Option> options{};
  Action action{};
};

// Looks up one environment variable; nullopt when it does not exist, which is
// different from existing with an empty value.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment, for Run.
std::optional<std::string> ProcessEnv(std::string_view name);

// Parses args (without the program name) against app's options, then prints help or
// the version, or checks the options and runs the action. Help, version and usage
// texts go to out. An error means the run failed: the caller prints its text on
// standard error and exits with status 1. Once the command line is read, every
// option writes its value (default, environment or command line) to its destination,
// before any check runs.
[[nodiscard]] Status Run(const App& app, std::span<const std::string> args, const EnvLookup& env,
                         std::ostream& out);

// The help text Run prints.
std::string HelpText(const App& app);

}  // namespace serverkit::flags
