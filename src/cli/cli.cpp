// The command-line layer.
#include "cli/cli.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "base/strings.h"

namespace qvex::cli {

namespace {

using base::quote;
// Shared by Help and Complete, which add a "help" row by hand because Parse handles that word
// itself and it is no entry of root.subcommands.
constexpr std::string_view kHelpCommandHelp = "Help about any command";
constexpr auto q = [](std::string_view s) { return quote(s); };

// Takes these exact spellings only: "yes" or "tRUE" is an error, not false.
base::Result<bool> parseBool(std::string_view s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return true;
  for (const char* f : kFalse)
    if (s == f) return false;
  return base::Error("strconv.ParseBool: parsing " + q(s) + ": invalid syntax");
}

// Empty items are kept: "a,,b" gives three items and "a," gives two. An empty v gives no items, so
// a first use written as --name= leaves a list option empty.
std::vector<std::string> splitList(std::string_view v) {
  std::vector<std::string> out;
  if (v.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = v.find(',', start);
    out.emplace_back(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Result<void> setValue(Option& opt, std::string_view value) {
  if (auto* s = std::get_if<std::string*>(&opt.target)) {
    **s = std::string(value);
  } else if (auto* b = std::get_if<bool*>(&opt.target)) {
    auto v = parseBool(value);
    if (!v) return v.error();
    **b = *v;
  } else if (auto* l = std::get_if<std::vector<std::string>*>(&opt.target)) {
    // The first use replaces the default and later uses append: each use adds its comma-separated
    // items to the list.
    if (!opt.changed) (*l)->clear();
    if (!opt.splitsValues) {
      (*l)->emplace_back(value);
    } else {
      for (auto& item : splitList(value)) (*l)->push_back(std::move(item));
    }
  } else if (auto* d = std::get_if<Duration*>(&opt.target)) {
    auto v = ParseDuration(value);
    if (!v) return v.error();
    **d = *v;
  }
  opt.changed = true;
  return {};
}

// A bool is the one kind of option that does not take the next word as its value; readWord decides
// on this.
bool isBool(const Option& o) { return std::holds_alternative<bool*>(o.target); }

// The command's own options come first, so one of them hides a global option of the same name. The
// pointer refers into the options vector and holds only until that vector grows.
Option* findOption(Command& cmd, Command& root, std::string_view name) {
  for (auto& o : cmd.options)
    if (o.name == name) return &o;
  for (auto& o : root.globalOptions)
    if (o.name == name) return &o;
  return nullptr;
}

Option* findShorthand(Command& cmd, Command& root, char c) {
  for (auto& o : cmd.options)
    if (o.shorthand == c) return &o;
  for (auto& o : root.globalOptions)
    if (o.shorthand == c) return &o;
  return nullptr;
}

// One option as a word of the command line gives it.
struct OptionUse {
  Option* option = nullptr;  // null: no option of that name where it was looked up
  std::string_view name;     // the long name, for "--name..."
  char shorthand = 0;        // the letter, for "-c..."
  std::string_view word;     // the whole word, for messages
  std::optional<std::string>
      value;                  // written with it, implied (a bool's "true") or the next word's
  bool valueMissing = false;  // it takes a value, and the words ended before one
};

// Options is also returned for a word that names an unknown option; the handler tells by the null
// option in its OptionUse. BadSyntax comes from the long form alone, for words such as "---x" or
// "--=v".
enum class WordKind { Positional, EndOfOptions, Options, BadSyntax };

// Reads words[i] the one way both the parser and the completion read a command line: a
// positional, "--" (the end of the options), "--name", "--name=value", or a group of shorthands
// ("-ab", "-cvalue", "-c=value"). Options are looked up in cmd, then among root's global options.
// An option that takes a value and has none in its word takes the next word, and i moves on to
// it. onOption sees each option in order; returning false ends a shorthand group there (the rest
// of an unknown group means nothing).
template <class OnOption>
WordKind readWord(Command& root, Command& cmd, const std::vector<std::string>& words,
                  std::size_t& i, OnOption&& onOption) {
  const std::string& w = words[i];
  if (w == "--") return WordKind::EndOfOptions;
  // A lone "-" and an empty word are positionals.
  if (w.size() < 2 || w[0] != '-') return WordKind::Positional;
  // The next word is taken whatever it looks like, so in "--name --other" the value is "--other".
  // Moving i, which belongs to the caller, keeps the caller's loop from reading that word again.
  auto valueFromNext = [&](OptionUse& use) {
    if (i + 1 < words.size()) {
      use.value = words[++i];
    } else {
      use.valueMissing = true;
    }
  };
  if (w[1] == '-') {
    std::string_view body = std::string_view(w).substr(2);
    std::size_t eq = body.find('=');
    OptionUse use{.name = body.substr(0, eq), .word = w};
    if (use.name.empty() || use.name[0] == '-' || use.name[0] == '=') return WordKind::BadSyntax;
    use.option = findOption(cmd, root, use.name);
    if (use.option) {
      // A bool without "=" is true at once, so in "--flag false" the word "false" is a positional;
      // turning the flag off takes "--flag=false".
      if (eq != std::string_view::npos) {
        use.value = std::string(body.substr(eq + 1));
      } else if (isBool(*use.option)) {
        use.value = "true";
      } else {
        valueFromNext(use);
      }
    }
    // A long word holds one option, so the handler's answer has no effect here.
    onOption(use);
    return WordKind::Options;
  }
  std::string_view shorts = std::string_view(w).substr(1);
  // Takes one letter per round. With v a bool and n taking a value, "-vn5" sets v to "true", then
  // n to "5" and ends, since the value uses up the rest of the word.
  while (!shorts.empty()) {
    OptionUse use{.shorthand = shorts[0], .word = w};
    std::string_view rest = shorts.substr(1);
    use.option = findShorthand(cmd, root, use.shorthand);
    if (use.option) {
      // Tested before the bool case, so that "-v=false" gives v the value "false" instead of
      // reading "=" as the next letter.
      if (!rest.empty() && rest[0] == '=') {
        use.value = std::string(rest.substr(1));
        rest = {};
      } else if (isBool(*use.option)) {
        use.value = "true";
      } else if (!rest.empty()) {
        use.value = std::string(rest);
        rest = {};
      } else {
        valueFromNext(use);
      }
    }
    if (!onOption(use)) break;
    shorts = rest;
  }
  return WordKind::Options;
}

// Parses the options and positionals of one command (cmd may be the root itself).
base::Result<void> parseArgs(Command& root, Command& cmd, const std::vector<std::string>& args,
                             ParseResult& inv) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<base::Error> failed;
    auto onOption = [&](const OptionUse& use) {
      const bool isLong = use.shorthand == 0;
      if (!use.option) {
        if (isLong ? use.name == "help" : use.shorthand == 'h') {
          inv.help = true;
          return true;
        }
        failed =
            isLong
                ? base::Error("unknown flag: --" + base::bareOrQuoted(use.name))
                : base::Error(fmt::format("unknown shorthand flag: '{}' in {}",
                                          base::bareOrQuoted(std::string_view(&use.shorthand, 1)),
                                          base::bareOrQuoted(use.word)));
        return false;
      }
      if (use.valueMissing) {
        failed = isLong ? base::Error("flag needs an argument: --" + base::bareOrQuoted(use.name))
                        : base::Error(fmt::format("flag needs an argument: '{}' in -{}",
                                                  use.shorthand, use.shorthand));
        return false;
      }
      if (auto r = setValue(*use.option, *use.value); !r) {
        std::string spelled = isLong ? "--" + std::string(use.name)
                                     : fmt::format("-{}, --{}", use.shorthand, use.option->name);
        failed = base::embed("invalid argument " + q(*use.value) + " for " + q(spelled) + " flag",
                             r.error());
        return false;
      }
      return true;
    };
    switch (readWord(root, cmd, args, i, onOption)) {
      case WordKind::EndOfOptions:
        inv.args.insert(inv.args.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        return {};
      case WordKind::Positional:
        inv.args.push_back(args[i]);
        break;
      case WordKind::BadSyntax:
        return base::Error("bad flag syntax: " + base::bareOrQuoted(args[i]));
      case WordKind::Options:
        if (failed) return *failed;
        break;
    }
  }
  return {};
}

std::string typeName(const Option& o) {
  if (std::holds_alternative<std::string*>(o.target)) return "string";
  if (std::holds_alternative<std::vector<std::string>*>(o.target)) {
    return o.splitsValues ? "strings" : "stringArray";
  }
  if (std::holds_alternative<Duration*>(o.target)) return "duration";
  return "";
}

// Adds one aligned row per option, sorted by name. helpFor names what the built-in help row is
// about; an empty helpFor leaves that row out, as Help does for the global options of a command.
void appendOptions(std::string& out, const std::vector<Option>& opts, const std::string& helpFor) {
  struct Row {
    std::string left, right;
  };
  // Pointers are sorted rather than the options, so the command's own order stays as it is.
  std::vector<const Option*> sorted;
  for (const auto& o : opts) sorted.push_back(&o);
  std::vector<Row> rows;
  bool helpDone = helpFor.empty();
  auto addHelp = [&] {
    rows.push_back({"  -h, --help", "help for " + helpFor});
    helpDone = true;
  };
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    // The help row goes in before the first name that sorts after "help"; when there is none, the
    // call after the loop adds it at the end.
    if (!helpDone && o->name > "help") addHelp();
    // Six blanks take the place of "  -c, ", so that long names line up with and without a
    // shorthand.
    std::string left = o->shorthand ? fmt::format("  -{}, --{}", o->shorthand, o->name)
                                    : fmt::format("      --{}", o->name);
    if (auto t = typeName(*o); !t.empty()) left += " " + t;
    std::string right = o->help;
    if (!o->defaultText.empty()) right += " (default " + o->defaultText + ")";
    rows.push_back({left, right});
  }
  if (!helpDone) addHelp();
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  for (const auto& r : rows) {
    // The widest left column gets 3 blanks after it: with a width of 20, a 12-byte entry is
    // followed by 11.
    out += r.left + std::string(width - r.left.size() + 3, ' ') + r.right + "\n";
  }
}

}  // namespace

// Adds up pairs of number and unit, so "1h30m" is 3600e9 + 30 * 60e9 = 5.4e12 ns. A leading sign
// applies to the whole sum, and one inside the text is refused.
base::Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return base::Error("time: invalid duration " + q(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Whole nanoseconds; anything beyond what a signed 64-bit count holds (about 292 years) is
  // invalid.
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t i = 0;
    long double v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    bool pre = i > 0;
    // The digits after the point are gathered as a whole number with its power of ten: "1.5h" has
    // v = 1, frac = 5 and scale = 10, giving 1.5 * 3600e9 ns.
    long double frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i++] - '0');
        scale *= 10;
      }
      post = i > start;
    }
    // "1.s" and ".5s" both pass, but a point needs a digit on at least one side.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so a blank becomes part of it: "1h 30m" fails
    // with the unknown unit "h ".
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string unit(s.substr(i, u - i));
    if (unit.empty()) return base::Error("time: missing unit in duration " + q(orig));
    long double mult;
    // Microseconds may be written "us", or in UTF-8 with the micro sign (U+00B5) or the Greek mu
    // (U+03BC).
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return base::Error("time: unknown unit " + q(unit) + " in duration " + q(orig));
    // The limit is tested after each pair and before the conversion to int64, because converting a
    // value that does not fit is undefined. It applies to the magnitude, whichever sign was given,
    // so negating ns below cannot overflow.
    total += (v + frac / scale) * mult;
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
      return invalid();
    s.remove_prefix(u);
  }
  // Drops any part below a nanosecond: "1.5ns" is 1.
  auto ns = static_cast<std::int64_t>(total);
  return Duration(neg ? -ns : ns);
}

// Below one second it uses a single unit with a fraction (1,500,000 ns is "1.5ms"); from there on
// it uses hours, minutes and seconds (90 s is "1m30s"). Hours are not folded into days.
std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // The fraction is padded to its full number of digits before trailing zeros go, or leading zeros
  // would be lost: 1 and 50 with 3 digits give "050", then "05", hence "1.05".
  auto fracText = [](std::uint64_t whole, std::uint64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000ULL)
      out = fracText(u / 1'000, u % 1'000, 3) + "\xC2\xB5s";
    else
      out = fracText(u / 1'000'000, u % 1'000'000, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL, frac = u % 1'000'000'000ULL;
    std::uint64_t hours = secs / 3600, mins = (secs / 60) % 60;
    std::string sec = fracText(secs % 60, frac, 9) + "s";
    // Once there are hours the minutes are written even when zero: one hour is "1h0m0s".
    if (hours)
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + sec;
    else if (secs >= 60)
      out = std::to_string(mins) + "m" + sec;
    else
      out = sec;
  }
  return neg ? "-" + out : out;
}

// Stores the default in *var at once, so the variable holds it even when the option is not given.
// The Option keeps the pointer, and *var must live as long as values may be set through it.
Option StringOption(std::string name, char shorthand, std::string* var, std::string def,
                    std::string help) {
  // def is quoted here, before the next statement moves it away. The quotes also matter to
  // appendManOptions, which looks for a home directory right behind the opening one.
  Option o{std::move(name), shorthand, var, std::move(help), def.empty() ? "" : base::quote(def)};
  *var = std::move(def);
  return o;
}

// A default of false leaves the default text empty, so the help says nothing about it. The 0 means
// no shorthand.
Option BoolOption(std::string name, bool* var, bool def, std::string help) {
  *var = def;
  return Option{std::move(name), 0, var, std::move(help), def ? "true" : ""};
}

// The list starts empty. A caller that wants a default fills it afterwards, and the first use on
// the command line then replaces it.
Option ListOption(std::string name, std::vector<std::string>* var, std::string help) {
  var->clear();
  return Option{std::move(name), 0, var, std::move(help), ""};
}

Option RepeatedOption(std::string name, std::vector<std::string>* var, std::string help) {
  Option o = ListOption(std::move(name), var, std::move(help));
  o.splitsValues = false;
  return o;
}

ValueCompletion CompleteFiles() { return {ValueCompletion::Kind::Files, {}, nullptr}; }

ValueCompletion CompleteDirectories() { return {ValueCompletion::Kind::Directories, {}, nullptr}; }

ValueCompletion CompleteValues(std::vector<std::string> values) {
  return {ValueCompletion::Kind::Values, std::move(values), nullptr};
}

// fn is stored, not called; completeValue calls it when a value of the option is being completed.
ValueCompletion CompleteWith(std::function<std::vector<std::string>()> fn) {
  return {ValueCompletion::Kind::Dynamic, {}, std::move(fn)};
}

// Can be called only on a temporary, such as the result of StringOption, and moves it on into the
// return value.
Option Option::withCompletion(ValueCompletion c) && {
  completion = std::move(c);
  return std::move(*this);
}

// The default is always shown, even zero, which reads "(default 0s)".
Option DurationOption(std::string name, Duration* var, Duration def, std::string help) {
  *var = def;
  return Option{std::move(name), 0, var, std::move(help), FormatDuration(def)};
}

bool Command::hasOption(std::string_view n) const {
  return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == n; });
}

// An option whose name the command already has is dropped and the existing one stays. Global
// options are not compared, so an option added here can hide one of them.
void Command::addOption(Option opt) {
  if (!hasOption(opt.name)) options.push_back(std::move(opt));
}

base::Result<ParseResult> Parse(Command& root, const std::vector<std::string>& argv) {
  // Find the subcommand: the first positional word, read as the root reads its options (a global
  // option's value in the next word is no subcommand). Nothing is set yet: the options are parsed
  // once the command that owns them is known.
  std::size_t pos = argv.size();
  for (std::size_t i = 0; i < argv.size(); ++i) {
    WordKind kind = readWord(root, root, argv, i, [](const OptionUse&) { return true; });
    if (kind == WordKind::EndOfOptions) break;
    if (kind == WordKind::Positional) {
      pos = i;
      break;
    }
  }

  ParseResult inv;
  std::vector<std::string> rest = argv;
  Command* target = &root;
  if (pos < argv.size()) {
    const std::string& name = argv[pos];
    rest.erase(rest.begin() + static_cast<long>(pos));
    if (name == "help") {
      // "help [command]" shows the help of the named command.
      inv.help = true;
      if (auto r = parseArgs(root, root, rest, inv); !r) return r.error();
      if (!inv.args.empty()) {
        for (auto& sub : root.subcommands) {
          if (sub.name == inv.args[0]) inv.command = &sub;
        }
        if (!inv.command) {
          return base::Error("unknown help topic " +
                             base::bareOrQuoted(fmt::format("[{}]", fmt::join(inv.args, " "))));
        }
      }
      inv.args.clear();
      return inv;
    }
    target = nullptr;
    for (auto& sub : root.subcommands) {
      if (sub.name == name) target = &sub;
    }
    if (!target) return base::Error("unknown command " + q(name) + " for " + q(root.name));
    if (target->rawArgs) {
      inv.command = target;
      inv.args = std::move(rest);
      return inv;
    }
  }
  if (auto r = parseArgs(root, *target, rest, inv); !r) return r.error();
  inv.command = target == &root ? nullptr : target;
  return inv;
}

// Parse does not call this. An option counts as given once a value was set, even an empty one or
// one equal to the default, and a required name that matches none of the command's own options is
// ignored.
base::Result<void> CheckRequired(const Command& cmd) {
  std::vector<std::string> missing;
  for (const auto& name : cmd.required) {
    for (const auto& o : cmd.options) {
      if (o.name == name && !o.changed) missing.push_back(name);
    }
  }
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  // The separator closes one quote and opens the next, so two names read "a", "b".
  return base::Error(fmt::format("required flag(s) \"{}\" not set", fmt::join(missing, "\", \"")));
}

// A null cmd gives the program's own help with its list of commands; otherwise the command's
// options come first and the global ones under a heading of their own.
std::string Help(const Command& root, const Command* cmd) {
  std::string out;
  const Command& c = cmd ? *cmd : root;
  out += (c.longHelp.empty() ? c.shortHelp : c.longHelp) + "\n\n";
  out += "Usage:\n";
  if (cmd) {
    out += "  " + root.name + " " + c.name + (c.argsUsage.empty() ? "" : " " + c.argsUsage) +
           " [flags]\n";
  } else {
    out += "  " + root.name + " [command]\n";
  }
  if (!c.example.empty()) out += "\nExamples:\n" + c.example + "\n";
  if (!cmd && !root.subcommands.empty()) {
    out += "\nAvailable Commands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : root.subcommands) {
      // Hidden commands are left out of the list, but Parse still finds them by name.
      if (!s.hidden) rows.emplace_back(s.name, s.shortHelp);
    }
    rows.emplace_back("help", kHelpCommandHelp);
    std::sort(rows.begin(), rows.end());
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    for (const auto& r : rows) {
      out += "  " + r.first + std::string(width - r.first.size() + 3, ' ') + r.second + "\n";
    }
  }
  out += "\nFlags:\n";
  if (cmd) {
    appendOptions(out, c.options, c.name);
    if (!root.globalOptions.empty()) {
      out += "\nGlobal Flags:\n";
      appendOptions(out, root.globalOptions, "");
    }
  } else {
    // The root's help row goes among the global options, the only ones listed in this case.
    appendOptions(out, root.globalOptions, root.name);
  }
  if (!cmd) {
    out += "\nUse \"" + root.name + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

namespace {

// Text as roff shows it literally: backslashes and hyphens escaped (hyphens in option names must
// stay plain minus signs to be copied), and a line that starts with a control character kept text.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // \& prints nothing but keeps the character from being the first on its line, where roff would
    // read it as a request. The text counts as starting a line, because callers put it in
    // different places.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// Writes each option as a tagged paragraph, sorted as in the command's help. Font changes are
// added outside roff(), which would otherwise escape their backslashes and print them.
void appendManOptions(std::string& out, const std::vector<Option>& opts, const std::string& home) {
  std::vector<const Option*> sorted;
  for (const auto& o : opts) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    out += ".TP\n\\fB";
    if (o->shorthand) out += roff(fmt::format("-{}, ", o->shorthand));
    out += roff("--" + o->name) + "\\fR";
    if (auto t = typeName(*o); !t.empty()) out += " \\fI" + t + "\\fR";
    out += "\n" + roff(o->help);
    std::string def = o->defaultText;
    // A default under the home directory is shown with ~, so the page does not depend on who
    // generated it. With home "/home/u", the text "/home/u/.kube/config" in quotes loses its first
    // 8 bytes and gets "~ in front. The size test excludes an empty home, which would match any
    // absolute path.
    if (home.size() > 1 && def.starts_with("\"" + home + "/"))
      def = "\"~" + def.substr(1 + home.size());
    if (!def.empty()) out += " " + roff("(default " + def + ")");
    out += "\n";
  }
}

// Help text as paragraphs: a blank line starts a new one.
std::string manParagraphs(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    std::string_view para =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // Four line breaks in a row produce an empty piece, which adds no paragraph.
    if (!para.empty()) out += ".PP\n" + roff(para) + "\n";
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return out;
}

}  // namespace

// Builds the page from the same command tree as Help, so options and commands appear without being
// listed again. The texts pass through roff(), and the markup around them is added as it is.
std::string ManPage(const Command& root, const ManPageInfo& info) {
  std::string upper = root.name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "NAME - what it is": the short help reads "qvex-setup is ...".
  std::string summaryLine = root.shortHelp;
  if (summaryLine.starts_with(root.name + " is ")) {
    // The 4 is the length of " is ": "qvex-setup is a tool." becomes "a tool" once the full stop
    // goes too.
    summaryLine.erase(0, root.name.size() + 4);
  }
  if (summaryLine.ends_with(".")) summaryLine.pop_back();
  std::string out;
  out += fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n", roff(upper), roff(root.name),
                     roff(info.version));
  // Left-aligned and unhyphenated: option names and paths must read as they are typed.
  out += ".nh\n.ad l\n";
  // Tools that index manual pages expect this form: the name, an escaped hyphen, then the summary
  // on one line.
  out += ".SH NAME\n" + roff(root.name) + " \\- " + roff(summaryLine) + "\n";
  out += ".SH SYNOPSIS\n.B " + roff(root.name) + "\n\\fIcommand\\fR [\\fIflags\\fR]\n";
  out +=
      ".SH DESCRIPTION\n" + manParagraphs(root.longHelp.empty() ? root.shortHelp : root.longHelp);
  for (const auto& para : info.description) out += ".PP\n" + roff(para) + "\n";
  out += ".PP\n" + roff(root.name) + " \\fBhelp\\fR \\fIcommand\\fR shows the help of a command.\n";

  std::vector<const Command*> subs;
  for (const auto& s : root.subcommands) {
    if (!s.hidden) subs.push_back(&s);
  }
  std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->name < b->name; });
  out += ".SH COMMANDS\n";
  for (const Command* c : subs) {
    std::string usage = root.name + " " + c->name;
    if (!c->argsUsage.empty()) usage += " " + c->argsUsage;
    out += ".SS \"" + roff(usage) + " [flags]\"\n";
    out += manParagraphs(c->longHelp.empty() ? c->shortHelp : c->longHelp);
    if (!c->options.empty()) {
      // .RS indents the options under their command until the matching .RE, so the two must stay
      // paired.
      out += ".PP\n\\fBFlags:\\fR\n.RS\n";
      appendManOptions(out, c->options, info.homeDir);
      out += ".RE\n";
    }
    // Between .nf and .fi roff keeps line breaks as they are; without them the example's commands
    // would run together into one paragraph.
    if (!c->example.empty())
      out += ".PP\n\\fBExamples:\\fR\n.PP\n.nf\n" + roff(c->example) + "\n.fi\n";
  }
  if (!root.globalOptions.empty()) {
    out += ".SH GLOBAL FLAGS\nEvery command takes these.\n";
    appendManOptions(out, root.globalOptions, info.homeDir);
  }
  for (const auto& section : info.sections) {
    out += ".SH " + roff(section.title) + "\n";
    for (const auto& [term, text] : section.paragraphs) {
      // A section entry with a term becomes a tagged paragraph, one without a term plain text.
      out += term.empty() ? ".PP\n" : ".TP\n\\fB" + roff(term) + "\\fR\n";
      out += roff(text) + "\n";
    }
  }
  return out;
}

namespace {

// The first sentence of an option's help: shells show one line beside each candidate.
std::string summary(std::string_view help) {
  // Only a full stop followed by a blank ends the sentence, so "1.2" does not cut it. The stop
  // itself is kept, and a help text without such a place is used whole.
  std::size_t end = help.find(". ");
  if (end != std::string_view::npos) help = help.substr(0, end + 1);
  std::string out(help);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return out;
}

void addIfPrefixed(Completions& out, std::string_view typed, std::string value,
                   std::string description = "") {
  if (value.starts_with(typed))
    out.candidates.push_back({std::move(value), std::move(description)});
}

// The values of opt's completion that start with typed, each written after prefix ("--opt=" when
// the value is completed inside the option's word).
Completions completeValue(const Option& opt, std::string_view prefix, std::string_view typed) {
  // prefix is not part of typed, but each candidate must stand for the whole word: for
  // "--output=js" a value "json" is offered as "--output=json". For files and directories no
  // candidates are made; out.shell leaves them to the shell.
  Completions out;
  const ValueCompletion& c = opt.completion;
  std::vector<std::string> values;
  switch (c.kind) {
    case ValueCompletion::Kind::None:
      break;
    case ValueCompletion::Kind::Files:
      out.shell = Completions::Shell::Files;
      break;
    case ValueCompletion::Kind::Directories:
      out.shell = Completions::Shell::Directories;
      break;
    case ValueCompletion::Kind::Values:
      values = c.values;
      break;
    case ValueCompletion::Kind::Dynamic:
      // A Tab must never end in an error message: a failing lookup offers nothing.
      try {
        // An empty function offers nothing, like a lookup that throws.
        if (c.dynamic) values = c.dynamic();
      } catch (const std::exception&) {
        values.clear();
      }
      break;
  }
  for (auto& v : values) {
    if (v.starts_with(typed)) out.candidates.push_back({std::string(prefix) + v, ""});
  }
  return out;
}

}  // namespace

// The last entry of words is the one being typed, empty when a new word is about to start. The
// earlier words fix the command, the options already given and what is expected next; only then
// are candidates gathered.
Completions Complete(Command& root, const std::vector<std::string>& words) {
  const std::string typed = words.empty() ? std::string() : words.back();
  Command* cmd = nullptr;  // the subcommand, once a word named one
  bool helpTopic = false;  // "help" stood where the subcommand goes
  bool unknown = false;    // a word named no subcommand: nothing sensible to offer
  bool positionalsOnly = false;
  int positionals = 0;
  Option* pending = nullptr;  // the option whose value the next word is

  // The words before the one under the cursor, read as the parser reads them but leniently: an
  // unknown option or a bad value is passed over, and an option whose value is the word under the
  // cursor is what gets completed.
  const std::vector<std::string> before(words.begin(), words.end() - (words.empty() ? 0 : 1));
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!positionalsOnly) {
      Command& scope = cmd ? *cmd : root;
      WordKind kind = readWord(root, scope, before, i, [&](const OptionUse& use) {
        if (!use.option) return false;
        // Values are really set here, as in a normal run, and setValue marks the option as
        // changed, which offerOptions uses to leave it out. A value that fails to parse leaves the
        // option on offer.
        if (use.valueMissing) {
          pending = use.option;
        } else {
          (void)setValue(*use.option, *use.value);
        }
        return true;
      });
      if (kind == WordKind::EndOfOptions) {
        positionalsOnly = true;
        continue;
      }
      if (kind != WordKind::Positional) continue;
    }
    const std::string& w = before[i];
    // The first positional names the command or is "help"; those that follow are counted as the
    // command's own arguments or as the help topic.
    if (!cmd && !helpTopic) {
      if (w == "help") {
        helpTopic = true;
        continue;
      }
      for (auto& sub : root.subcommands) {
        if (sub.name == w) cmd = &sub;
      }
      if (!cmd) unknown = true;
      continue;
    }
    ++positionals;
  }

  Completions out;
  if (unknown) return out;
  // Comes before the test for a leading "-", because readWord gives a waiting option the next word
  // whatever it starts with.
  if (pending) return completeValue(*pending, "", typed);
  Command& scope = cmd ? *cmd : root;
  // For "--output=js" eq is 8: the name is the 6 characters from index 2, the prefix "--output="
  // and the part to complete "js".
  if (!positionalsOnly && typed.starts_with("--") && typed.find('=') != std::string::npos) {
    std::size_t eq = typed.find('=');
    Option* opt = findOption(scope, root, std::string_view(typed).substr(2, eq - 2));
    if (!opt) return out;
    return completeValue(*opt, typed.substr(0, eq + 1), typed.substr(eq + 1));
  }

  // Lists the command's options and the global ones together by name, with the help flag last. It
  // is used for a word starting with "-" and for an empty word where the command takes no
  // arguments.
  auto offerOptions = [&] {
    std::vector<const Option*> opts;
    if (cmd) {
      for (const auto& o : cmd->options) opts.push_back(&o);
    }
    for (const auto& o : root.globalOptions) opts.push_back(&o);
    std::sort(opts.begin(), opts.end(), [](auto* a, auto* b) { return a->name < b->name; });
    // Short forms only once a single "-" was typed: an empty word lists each option once.
    bool longOnly = !typed.starts_with("-") || typed.starts_with("--");
    for (const Option* o : opts) {
      // A list takes more values; any other option given once is done.
      if (o->changed && !std::holds_alternative<std::vector<std::string>*>(o->target)) continue;
      std::string description = summary(o->help);
      addIfPrefixed(out, typed, "--" + o->name, description);
      if (o->shorthand && !longOnly) {
        addIfPrefixed(out, typed, std::string("-") + o->shorthand, description);
      }
    }
    std::string helpFor = "help for " + (cmd ? cmd->name : root.name);
    addIfPrefixed(out, typed, "--help", helpFor);
    if (!longOnly) addIfPrefixed(out, typed, "-h", helpFor);
  };

  // After "--" a word starting with "-" is a positional, so no options are offered for it.
  if (!positionalsOnly && typed.starts_with("-")) {
    offerOptions();
    return out;
  }
  if (!cmd && !helpTopic) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : root.subcommands) {
      if (!sub.hidden) rows.emplace_back(sub.name, sub.shortHelp);
    }
    rows.emplace_back("help", kHelpCommandHelp);
    std::sort(rows.begin(), rows.end());
    for (auto& [name, help] : rows) addIfPrefixed(out, typed, name, help);
    return out;
  }
  if (helpTopic) {
    // "help" takes one topic, so nothing is offered once it has one.
    if (positionals == 0) {
      for (const auto& sub : root.subcommands) {
        if (!sub.hidden) addIfPrefixed(out, typed, sub.name, sub.shortHelp);
      }
    }
    return out;
  }
  // Only the first positional is completed. completeValue takes an Option, so the command's
  // completion is wrapped in a temporary one, of which it reads just that field.
  if (positionals == 0 && cmd->argCompletion.kind != ValueCompletion::Kind::None) {
    Option arg;
    arg.completion = cmd->argCompletion;
    return completeValue(arg, "", typed);
  }
  // A command without positional arguments: an empty word gets the options.
  if (typed.empty() && !positionalsOnly && cmd->argCompletion.kind == ValueCompletion::Kind::None) {
    offerOptions();
  }
  return out;
}

}  // namespace qvex::cli
