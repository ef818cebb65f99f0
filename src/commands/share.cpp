// The share command: moves an installation kept on this machine into a state store.
#include "install/share.h"

#include <fmt/format.h>

#include "app/flagsets.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "install/cluster_dirs.h"

namespace qvex::commands {

namespace {

base::Result<void> shareHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                const std::vector<std::string>&) {
  const std::string given = app::givenStateStore(inv);
  if (given.empty()) {
    return base::Error(
        fmt::format("share needs the store to move the installation into: give --state-store "
                    "s3://BUCKET[/PREFIX] or set {}",
                    app::kStateStoreVariable));
  }
  auto address = aws::ParseStateStore(given);
  if (!address) return address.error();
  inv.terraform.explainLocks = true;
  return install::runShare(ctx, {.clusterName = inv.opts.standalone.clusterName,
                                 .paths = inv.paths,
                                 .address = *address,
                                 .aws = inv.aws,
                                 .terraform = inv.terraform,
                                 .logger = inv.logger,
                                 .record = inv.installation->record,
                                 .out = base::writeStdout});
}

}  // namespace

CommandEntry newShareCmd(Invocation& inv) {
  cli::Command c;
  c.name = "share";
  c.shortHelp =
      "share moves an installation whose Terraform state is on this machine into a state store "
      "shared by its operators.";
  c.longHelp =
      "share moves an installation whose Terraform state is on this machine into a state store "
      "shared by its operators.\n\n"
      "It claims the cluster's prefix in the bucket, lets Terraform move each module's state "
      "(init -migrate-state),\nchecks that every module's outputs read the same before and "
      "after, and puts the module files beside\nthe states. The emptied terraform.tfstate and "
      "Terraform's terraform.tfstate.backup stay where they are.\nA run that stopped is finished "
      "by running share again.";
  c.example =
      "  # Move cluster my-cluster into the team's bucket\n"
      "  qvex-setup share --cluster my-cluster --state-store s3://team-qvex-state";
  app::FlagSets sets = app::parseFlagSets(inv);
  // Only --cluster of its set: the stack's other options mean nothing here.
  const app::FlagSet cluster{sets.standaloneFlagSet.name, {sets.standaloneFlagSet.options.front()}};
  app::attachFlagSets(c, {&cluster}, {"cluster"});
  c.run = app::bindInvocation(inv, shareHandler);
  return {std::move(c), Startup{.kubeClient = false, .opensStore = false}};
}

}  // namespace qvex::commands
