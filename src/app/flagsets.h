// The named option sets that the subcommands draw their options from.
#pragma once

#include <string>
#include <vector>

#include "app/invocation.h"
#include "cli/cli.h"

namespace qvex::app {

struct FlagSet {
  std::string name;
  std::vector<cli::Option> options;
};

struct FlagSets {
  FlagSet mgmtServerFlagSet;
  FlagSet nsurgeFlagSet;
  FlagSet tfFlagSet;
  FlagSet standaloneFlagSet;
  FlagSet sshFlagSet;
  FlagSet haFlagSet;
  FlagSet destroyFlagSet;
  FlagSet k8sFlagSet;
  FlagSet guardFlagSet;  // the commands that apply Terraform modules
};

// Builds the sets, binds every option to its member of inv.opts and puts every member to its
// default.
FlagSets parseFlagSets(Invocation& inv);

// Copies the options of the given sets into cmd (skipping names it already has) and marks the
// required ones.
void attachFlagSets(cli::Command& cmd, const std::vector<const FlagSet*>& sets,
                    std::vector<std::string> required);

// Default image references in the public container registry.
std::string defaultImage(const std::string& image);

}  // namespace qvex::app
