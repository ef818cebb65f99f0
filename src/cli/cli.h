// A small command-line layer: commands and subcommands with long options and one-letter
// shorthands.
//
// Why not a general-purpose parser: the program's command line must behave exactly as operators
// and their scripts know it (booleans take false only as --opt=false, a word after a boolean is a
// positional, --opt= gives an empty value, lists accumulate, durations such as 1h30m, options
// anywhere after the subcommand), which general-purpose parsers reject or reinterpret.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qvex::cli {

using Duration = std::chrono::nanoseconds;

// A duration as a sequence of decimal numbers, each with a unit (ns, us or µs, ms, s, m, h), with
// an optional sign in front: "90s", "1h30m", "1.5h", "300ms", "-2m"; a bare "0" is zero. Errors
// read "time: invalid duration \"x\"", "time: missing unit in duration ...", "time: unknown unit
// ...".
base::Result<Duration> ParseDuration(std::string_view s);
// A duration written back in that notation, largest units first: 2m0s, 30m0s, 1h30m0s, 1.5s,
// 300ms, 0s.
std::string FormatDuration(Duration d);

// What the shell offers after an option (its value) or for a command's first positional
// argument when Tab is pressed. Options added later get completion by setting this on them.
struct ValueCompletion {
  enum class Kind {
    None,         // nothing: the shell offers no files either
    Files,        // file paths, completed by the shell itself
    Directories,  // directory paths, completed by the shell itself
    Values,       // the fixed list in values
    Dynamic,      // the list dynamic computes when asked
  };
  Kind kind = Kind::None;
  std::vector<std::string> values;
  // Runs on every Tab, so it must be quick and never fail: what it cannot read gives no
  // candidate. By then the options given before the word being completed are bound to their
  // variables as by the parser (e.g. extra AWS files named on the command line).
  std::function<std::vector<std::string>()> dynamic;
};

ValueCompletion CompleteFiles();
ValueCompletion CompleteDirectories();
ValueCompletion CompleteValues(std::vector<std::string> values);
ValueCompletion CompleteWith(std::function<std::vector<std::string>()> fn);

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
  // A list option's uses are split at commas (ListOption); one made with RepeatedOption takes
  // each use whole, for values that may hold commas themselves.
  bool splitsValues = true;
  ValueCompletion completion;

  // The option with the given completion, for use inside an option list:
  // StringOption(...).withCompletion(CompleteValues({"k8s"})).
  Option withCompletion(ValueCompletion c) &&;
};

// Options that set their variable to the default and show it in help: strings quoted with
// escapes, true booleans as "true", durations as FormatDuration writes them; an empty string,
// false or an empty list shows no default.
Option StringOption(std::string name, char shorthand, std::string* var, std::string def,
                    std::string help);
Option BoolOption(std::string name, bool* var, bool def, std::string help);
Option ListOption(std::string name, std::vector<std::string>* var, std::string help);
Option RepeatedOption(std::string name, std::vector<std::string>* var, std::string help);
Option DurationOption(std::string name, Duration* var, Duration def, std::string help);

struct Command;
// A command's handler gets its own command and its positional arguments; whatever else it works
// on (the variables its options are bound to, the clients) it brings along itself.
using Handler = std::function<base::Result<void>(const base::Context& ctx, Command& cmd,
                                                 const std::vector<std::string>& args)>;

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
  // Not listed in help nor offered by completion: the commands the completion scripts call.
  bool hidden = false;
  // Every word after the command is a positional argument, options included (the command
  // interprets them itself, as the completion callback does with the words being completed).
  bool rawArgs = false;
  // The positional arguments in the usage line ("bash|zsh|fish"); empty: none.
  std::string argsUsage;
  // What completion offers for the first positional argument.
  ValueCompletion argCompletion;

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

// Parses argv (without the program name) against the tree. Errors read as operators' scripts know
// them: `unknown command "x" for "qvex-setup"`, "unknown flag: --x", "flag needs an argument: --x",
// `invalid argument "x" for "--x" flag: ...`.
base::Result<ParseResult> Parse(Command& root, const std::vector<std::string>& argv);

// The options of cmd that are required and were not given, as one error
// (`required flag(s) "a", "b" not set`), or none.
base::Result<void> CheckRequired(const Command& cmd);

// Help text of cmd (root when cmd is the root).
std::string Help(const Command& root, const Command* cmd);

// A manual page (man(7) roff) of the whole tree: the root's synopsis and description, every
// listed subcommand with its help, options and examples, the global options, then the extra
// sections given. Defaults under homeDir are shown under "~", so that the page a build writes
// does not carry the builder's home directory.
struct ManPageInfo {
  std::string version;
  std::string homeDir;
  std::vector<std::string> description;  // paragraphs after the root's help
  struct Section {
    std::string title;
    // Paragraphs; one with a term is shown as a tagged paragraph (term, then indented text).
    std::vector<std::pair<std::string, std::string>> paragraphs;
  };
  std::vector<Section> sections;
};
std::string ManPage(const Command& root, const ManPageInfo& info);

// The answer to a completion request: candidates (with a description where one helps), and
// what the shell does besides offering them.
struct Completions {
  struct Candidate {
    std::string value;
    std::string description;
  };
  std::vector<Candidate> candidates;
  enum class Shell { Nothing, Files, Directories } shell = Shell::Nothing;
};

// What to offer for the last of words (the command line after the program name, the last word
// being the one under the cursor, possibly empty): subcommands, options with their help, or the
// values an option's completion names, those starting with the last word. Options given before
// it are bound into their variables as by the parser, but nothing is ever an error: a word that
// does not parse is passed over.
Completions Complete(Command& root, const std::vector<std::string>& words);

}  // namespace qvex::cli
