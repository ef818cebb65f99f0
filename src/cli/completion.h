// Shell completion for a command tree: the scripts that bash, zsh and fish load, and the answer
// the program gives them on every Tab.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/cli.h"

namespace qvex::cli {

// The completion script of shell ("bash", "zsh" or "fish") for the program prog; an error names
// the shells there are.
base::Result<std::string> completionScript(std::string_view shell, const std::string& prog);

// What a script reads back from "PROG __complete WORDS...": one candidate per line ("value", or
// "value<TAB>description", line breaks and tabs in them made blanks), then ":files", ":dirs" or
// ":nofiles", telling the shell what else to offer.
std::string formatCompletions(const Completions& completions);

}  // namespace qvex::cli
