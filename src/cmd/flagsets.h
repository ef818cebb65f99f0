// The eight named option sets that the subcommands draw their options from.
#pragma once

#include <string>
#include <vector>

#include "cmd/cli.h"

namespace qvex::cmd {

struct FlagSet {
  std::string name;
  std::vector<cli::Option> options;
};

extern FlagSet mgmtServerFlagSet;
extern FlagSet nsurgeFlagSet;
extern FlagSet tfFlagSet;
extern FlagSet standaloneFlagSet;
extern FlagSet sshFlagSet;
extern FlagSet haFlagSet;
extern FlagSet destroyFlagSet;
extern FlagSet k8sFlagSet;

// Builds the eight sets afresh, binds every option to its program-wide variable and puts every
// variable back to its default.
void parseFlagSets();

// Copies the options of the given sets into cmd (skipping names it already has) and marks the
// required ones.
void attachFlagSets(cli::Command& cmd, const std::vector<const FlagSet*>& sets,
                    std::vector<std::string> required);

// Default image references in the public container registry.
std::string defaultImage(const std::string& image);

}  // namespace qvex::cmd
