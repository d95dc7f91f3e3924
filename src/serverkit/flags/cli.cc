/*
 * Turns an option table and an argument list into settings, then prints help or the version, or
 * runs the action. Run drives it: makeSlots gives each option a Slot holding its default,
 * takeEnvironment overwrites those values, and readCommandLine overwrites them in turn. Values
 * reach their destinations only after both have been read without error, so a usage error leaves
 * the settings untouched. Required options and checks are looked at after that. Slots point into
 * the App they were made from, so the App must outlive them unchanged.
 */
#include "serverkit/flags/cli.h"

#include "serverkit/utils/quote.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace serverkit::flags {

namespace {

constexpr std::string_view kHelpCommandUsage = "Shows a list of commands or help for one command";

// One option during a run, or one of the two built-in switches (help and version),
// which have no Option record and take no value.
struct Slot {
  const Option* option = nullptr;
  std::string name{};
  std::string alias{};
  std::string usage{};
  // Starts as the option's default. The alternative held here decides how assign parses text, and
  // assign never switches to another.
  Value value{};
  bool given = false;  // by the command line or the environment
  // Kept apart from alias_seen so that Run can refuse an option named by both its forms. Repeating
  // one form is fine: the last value wins, or a list grows.
  bool long_seen = false;
  bool alias_seen = false;
  // The first command-line occurrence of a list replaces the environment's list;
  // later ones append to it.
  bool list_from_command_line = false;

  bool IsSwitch() const { return option == nullptr; }
  bool Seen() const { return long_seen || alias_seen; }
};

// A fixed ASCII set, so trimming does not depend on the locale as std::isspace does.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Cuts at every comma and trims each piece, keeping empty ones: " c ," gives "c" and "", and empty
// text gives one empty item, not an empty list.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> items;
  for (;;) {
    const auto comma = s.find(',');
    items.push_back(trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return items;
}

// Reads s with its base taken from the prefix: "0x" hexadecimal, "0b" binary, "0o" or
// a bare leading "0" octal, decimal otherwise. No sign and no surrounding space.
Result<uint64_t> parseUint(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  // A lone "0" is too short to carry a prefix and is read as decimal zero.
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        digits.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        digits.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        digits.remove_prefix(2);
        break;
      default:
        // Only the zero is dropped: "010" reads "10" in base 8 and gives 8, while "08" leaves an
        // "8", which is no octal digit, and fails.
        base = 8;
        digits.remove_prefix(1);
        break;
    }
  }
  uint64_t n = 0;
  const auto* end = digits.data() + digits.size();
  // from_chars knows no base prefixes, hence the stripping above. For an unsigned type it accepts
  // no sign, and it never skips leading space.
  const auto [ptr, ec] = std::from_chars(digits.data(), end, n, base);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  // A bare "0x" leaves no digits. A ptr short of end means trailing characters: "12a" reads 12 and
  // stops at the "a".
  if (digits.empty() || ec != std::errc() || ptr != end) return Fail("parse error");
  return n;
}

// Takes exactly these spellings and trims nothing, so "yes", "tRUE" and empty text fail.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return Fail("parse error");
}

// False for help and version too, whose value stays an empty string, so optionForms tests IsSwitch
// as well.
bool isBool(const Slot& slot) { return std::holds_alternative<bool>(slot.value); }

std::string dashes(bool two) { return two ? "--" : "-"; }

// Parses text as the type the slot already holds. On a parse failure the slot keeps its value and
// its given mark.
Status assign(Slot& slot, std::string_view text, bool from_command_line) {
  if (auto* list = std::get_if<std::vector<std::string>>(&slot.value)) {
    auto items = splitList(text);
    // With LIST=x and "--list a,b --list c", the environment stores x, the first occurrence
    // replaces it with a and b, and the second appends c.
    if (from_command_line && slot.list_from_command_line) {
      list->insert(list->end(), items.begin(), items.end());
    } else {
      *list = std::move(items);
      slot.list_from_command_line = from_command_line;
    }
  } else if (std::holds_alternative<uint64_t>(slot.value)) {
    auto n = parseUint(text);
    if (!n) return Fail(n.error());
    slot.value = *n;
  } else if (std::holds_alternative<bool>(slot.value)) {
    auto b = parseBool(text);
    if (!b) return Fail(b.error());
    slot.value = *b;
  } else {
    slot.value = std::string(text);
  }
  // Set for empty text as well, so an option given as "" satisfies required.
  slot.given = true;
  return {};
}

// The std::get calls cannot throw: makeSlots has matched the destination to the value's type. An
// empty destination matches no branch; a typed one must not be null, as it is dereferenced.
void writeDestination(const Slot& slot) {
  if (slot.IsSwitch()) return;
  const Destination& dest = slot.option->destination;
  if (auto* p = std::get_if<std::string*>(&dest)) {
    **p = std::get<std::string>(slot.value);
  } else if (auto* p = std::get_if<std::vector<std::string>*>(&dest)) {
    **p = std::get<std::vector<std::string>>(slot.value);
  } else if (auto* p = std::get_if<uint64_t*>(&dest)) {
    **p = std::get<uint64_t>(slot.value);
  } else if (auto* p = std::get_if<bool*>(&dest)) {
    **p = std::get<bool>(slot.value);
  }
}

// Keeps table order and puts help, then version, at the end, where Run looks for them. A faulty
// table throws std::logic_error, since it is a mistake in the program and not in its input.
std::vector<Slot> makeSlots(const App& app) {
  std::vector<Slot> slots;
  slots.reserve(app.options.size() + 2);
  for (const Option& o : app.options) {
    // A destination of another type than the value is a mistake in the option table.
    if (o.destination.index() != 0 && o.destination.index() != o.default_value.index() + 1) {
      // Destination has monostate in front, so its indexes sit one above Value's: uint64_t is 2
      // there and uint64_t* is 3 here.
      throw std::logic_error("option " + o.name + ": destination does not match its type");
    }
    if (o.name.empty() || o.alias.size() > 1) {
      throw std::logic_error("option " + o.name + ": bad name or alias");
    }
    slots.push_back(Slot{.option = &o,
                         .name = o.name,
                         .alias = o.alias,
                         .usage = o.usage,
                         .value = o.default_value});
  }
  slots.push_back(Slot{.name = "help", .alias = "h", .usage = "show help"});
  slots.push_back(Slot{.name = "version", .alias = "v", .usage = "print the version"});
  // Compares each pair, built-ins included, so a table option cannot take help, h, version or v.
  // Empty aliases are skipped, or two options without one would clash.
  for (size_t i = 0; i < slots.size(); ++i) {
    for (size_t j = i + 1; j < slots.size(); ++j) {
      const Slot &a = slots[i], &b = slots[j];
      if (a.name == b.name || a.name == b.alias || (!a.alias.empty() && a.alias == b.name) ||
          (!a.alias.empty() && a.alias == b.alias)) {
        throw std::logic_error("options " + a.name + " and " + b.name + " share a name");
      }
    }
  }
  return slots;
}

// The caller has stripped the dashes, so "-port" and "--p" match as well. *by_alias is written
// only on a match.
Slot* findSlot(std::vector<Slot>& slots, std::string_view name, bool* by_alias) {
  for (Slot& s : slots) {
    if (s.name == name) {
      *by_alias = false;
      return &s;
    }
    if (!s.alias.empty() && s.alias == name) {
      *by_alias = true;
      return &s;
    }
  }
  return nullptr;
}

Status takeEnvironment(std::vector<Slot>& slots, const EnvLookup& env) {
  for (Slot& slot : slots) {
    if (slot.IsSwitch() || slot.option->env.empty()) continue;
    const auto text = env(slot.option->env);
    if (!text) continue;
    // An empty number or switch means "unset" rather than a malformed value.
    if ((std::holds_alternative<uint64_t>(slot.value) || isBool(slot)) && text->empty()) continue;
    // Passing false leaves list_from_command_line unset, so the first list on the command line
    // replaces this one.
    if (auto st = assign(slot, *text, false); !st) {
      return Fail(fmt::format("invalid value {} for environment variable {} of flag {}: {}",
                              utils::Quote(*text), slot.option->env, slot.name, st.error().Text()));
    }
  }
  return {};
}

// Reads options up to the first argument that is not one, or up to "--"; returns the
// index of the first positional argument.
Result<size_t> readCommandLine(std::vector<Slot>& slots, std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    const bool two = arg[1] == '-';
    if (two && arg.size() == 2) return i + 1;
    std::string_view body = std::string_view(arg).substr(two ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;
    // Only the first "=" splits: "--port=a=b" gives port the text "a=b". Without one, eq is npos
    // and name is the whole body.
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const std::string shown = dashes(two) + std::string(name);
    bool by_alias = false;
    Slot* slot = findSlot(slots, name, &by_alias);
    if (slot == nullptr) return Fail("flag provided but not defined: " + shown);
    (by_alias ? slot->alias_seen : slot->long_seen) = true;
    if (slot->IsSwitch()) {
      if (eq != std::string_view::npos) return Fail("flag does not take a value: " + shown);
      continue;
    }
    std::string_view text;
    if (eq != std::string_view::npos) {
      text = body.substr(eq + 1);
    } else if (isBool(*slot)) {
      text = "true";  // a switch named alone takes no argument
    } else if (i < args.size()) {
      // Taken whatever it looks like, so "--port -5" stores "-5".
      text = args[i++];
    } else {
      return Fail("flag needs an argument: " + shown);
    }
    if (auto st = assign(*slot, text, true); !st) {
      return Fail(fmt::format("invalid value {} for flag {}: {}", utils::Quote(text), shown,
                              st.error().Text()));
    }
  }
  return i;
}

// For failures while reading options. Missing required options and failed checks end the run
// without the "Incorrect Usage" line.
Status usageError(const App& app, std::ostream& out, const Error& err) {
  out << "Incorrect Usage: " << err.Text() << "\n\n" << HelpText(app);
  return Fail(err);
}

std::string optionForms(const Slot& slot) {
  const std::string placeholder = slot.IsSwitch() || isBool(slot) ? "" : " value";
  std::string s = "--" + slot.name + placeholder;
  if (!slot.alias.empty()) s += ", -" + slot.alias + placeholder;
  return s;
}

// Empty text, an empty list and false show nothing, but a number is shown even when it is zero.
std::string defaultText(const Value& v) {
  if (const auto* text = std::get_if<std::string>(&v)) {
    return text->empty() ? "" : " (default: " + utils::Quote(*text) + ")";
  }
  if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
    if (list->empty()) return "";
    std::string s = " (default: ";
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) s += ", ";
      s += utils::Quote((*list)[i]);
    }
    return s + ")";
  }
  if (const auto* on = std::get_if<bool>(&v)) return *on ? " (default: true)" : "";
  return fmt::format(" (default: {})", std::get<uint64_t>(v));
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Builds its own slots, so it shows the table's defaults and not the values read in a run.
std::string HelpText(const App& app) {
  const std::vector<Slot> slots = makeSlots(app);
  std::string s = "NAME:\n   " + app.name;
  if (!app.usage.empty()) s += " - " + app.usage;
  s += "\n\nUSAGE:\n   " + app.name + " [global options] [command]\n\n";
  if (!app.version.empty()) s += "VERSION:\n   " + app.version + "\n\n";
  s += "COMMANDS:\n   help, h  " + std::string(kHelpCommandUsage) + "\n\nGLOBAL OPTIONS:\n";
  // The widest form sets the column: with a width of 23, "--help, -h" (10 characters) is followed
  // by 15 spaces.
  size_t width = 0;
  for (const Slot& slot : slots) width = std::max(width, optionForms(slot).size());
  for (const Slot& slot : slots) {
    const std::string forms = optionForms(slot);
    s += "   " + forms + std::string(width - forms.size() + 2, ' ') + slot.usage;
    if (!slot.IsSwitch()) {
      s += defaultText(slot.option->default_value);
      if (!slot.option->env.empty()) s += " [$" + slot.option->env + "]";
    }
    s += "\n";
  }
  return s;
}

Status Run(const App& app, std::span<const std::string> args, const EnvLookup& env,
           std::ostream& out) {
  std::vector<Slot> slots = makeSlots(app);
  if (auto st = takeEnvironment(slots, env); !st) return usageError(app, out, st.error());
  const auto first_positional = readCommandLine(slots, args);
  if (!first_positional) return usageError(app, out, first_positional.error());
  for (const Slot& slot : slots) {
    if (slot.long_seen && slot.alias_seen) {
      return usageError(
          app, out,
          Error("Cannot use two forms of the same flag: " + slot.alias + " " + slot.name));
    }
  }
  // Comes before help and version are handled, so those runs fill the destinations too.
  for (const Slot& slot : slots) writeDestination(slot);

  const Slot& help = slots[slots.size() - 2];
  const Slot& version = slots.back();
  // Help wins when both were named. Both come before the required options and checks, so they work
  // with incomplete settings.
  if (help.Seen()) {
    out << HelpText(app);
    return {};
  }
  if (version.Seen()) {
    out << fmt::format("{} version {}\n", app.name, app.version);
    return {};
  }

  std::vector<std::string_view> missing;
  for (const Slot& slot : slots) {
    if (!slot.IsSwitch() && slot.option->required && !slot.given) missing.push_back(slot.name);
  }
  if (!missing.empty()) {
    out << HelpText(app);
    std::string names;
    for (const auto name : missing) names.append(names.empty() ? "" : ", ").append(name);
    return Fail(fmt::format("Required flag{} {} not set", missing.size() > 1 ? "s" : "",
                            utils::Quote(names)));
  }

  for (const Slot& slot : slots) {
    // A default is never checked. The first failing check ends the run.
    if (slot.IsSwitch() || !slot.given || !slot.option->check) continue;
    if (auto st = slot.option->check(slot.value); !st) return st;
  }

  Context ctx;
  ctx.args.assign(args.begin() + static_cast<std::ptrdiff_t>(*first_positional), args.end());
  // Unlike --help, this word is reached only once the required options are there and the checks
  // have passed.
  if (!ctx.args.empty() && (ctx.args[0] == "help" || ctx.args[0] == "h")) {
    out << HelpText(app);
    return {};
  }
  // Whatever was written so far must not trail behind the action's own output.
  out.flush();
  if (!app.action) return {};
  return app.action(ctx);
}

}  // namespace serverkit::flags
