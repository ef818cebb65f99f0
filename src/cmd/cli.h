// A small command-line layer: commands with options in the manner of Go's pflag/cobra.
//
// Why not a general-purpose parser: the program's command line must behave exactly as operators
// know it from Go tools (booleans take false only as --opt=false, a word after a boolean is a
// positional, --opt= gives an empty value, lists accumulate, durations in Go notation, flags
// anywhere after the subcommand), which general-purpose parsers reject or reinterpret.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qvex::cmd {
struct Invocation;
}

namespace qvex::cmd::cli {

using Duration = std::chrono::nanoseconds;

// Go's time.ParseDuration: "90s", "1h30m", "1.5h", "300ms", "-2m", "0".
base::Result<Duration> ParseDuration(std::string_view s);
// Go's time.Duration.String: 2m0s, 30m0s, 1h30m0s, 1.5s, 300ms, 0s.
std::string FormatDuration(Duration d);

// One option bound to the variable that the parser fills.
struct Option {
  using Target = std::variant<std::string*, bool*, std::vector<std::string>*, Duration*>;
  std::string name;
  char shorthand = 0;
  Target target;
  std::string help;
  // Text shown as "(default ...)" in help; empty shows nothing.
  std::string defaultText;
  bool changed = false;  // given on the command line
};

// Options that set their variable to the default and show it in help the way Go's pflag does:
// strings quoted with escapes, true booleans as "true", durations in Go notation; an empty
// string, false or an empty list shows no default.
Option StringOption(std::string name, char shorthand, std::string* var, std::string def,
                    std::string help);
Option BoolOption(std::string name, bool* var, bool def, std::string help);
Option ListOption(std::string name, std::vector<std::string>* var, std::string help);
Option DurationOption(std::string name, Duration* var, Duration def, std::string help);

struct Command;
// A command's handler gets the run's invocation, built by the start-up, and its own command.
using Handler = std::function<base::Result<void>(
    const base::Context& ctx, Invocation& inv, Command& cmd, const std::vector<std::string>& args)>;

struct Command {
  std::string name;
  std::string shortHelp;
  std::string longHelp;
  std::string example;
  std::vector<Option> options;        // own options (sets copied in)
  std::vector<Option> globalOptions;  // root only: inherited by every subcommand
  std::vector<std::string> required;
  Handler run;                       // empty: the command only prints its help
  std::vector<Command> subcommands;  // root only

  bool hasOption(std::string_view n) const;
  // Adds opt unless an option of that name exists already.
  void addOption(Option opt);
};

// The result of parsing: which command, its positional arguments, or a request for help.
struct ParseResult {
  Command* command = nullptr;  // null: the root
  std::vector<std::string> args;
  bool help = false;
};

// Parses argv (without the program name) against the tree. Errors read as the Go tools print
// them: `unknown command "x" for "qvex-setup"`, "unknown flag: --x", "flag needs an argument: --x",
// `invalid argument "x" for "--x" flag: ...`.
base::Result<ParseResult> Parse(Command& root, const std::vector<std::string>& argv);

// The options of cmd that are required and were not given, as one error
// (`required flag(s) "a", "b" not set`), or none.
base::Result<void> CheckRequired(const Command& cmd);

// Help text of cmd (root when cmd is the root).
std::string Help(const Command& root, const Command* cmd);

}  // namespace qvex::cmd::cli
