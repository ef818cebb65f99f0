// The post-install command: readiness checks of the Management Server over SSH.
#include "cmd/commands.h"
#include "cmd/flagsets.h"
#include "cmd/kubeconfig_refresh.h"

namespace qvex::cmd {

namespace {

base::Result<void> postInstallHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                      const std::vector<std::string>&) {
  print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  return notAvailableYet("the post-install checks");
}

}  // namespace

cli::Command newPostInstallCmd(Options& opts) {
  cli::Command c;
  c.name = "post-install";
  c.shortHelp =
      "post-install runs a series of post installation checks to ensure service readiness.";
  c.example =
      "  # Check a standalone stack with the SSH user name and the private key file of the key\n"
      "  # pair used to install it\n"
      "  qvex-setup post-install --cluster my-stack --ssh-username ubuntu -i ~/.ssh/my-key.pem";
  FlagSets sets = parseFlagSets(opts);
  attachFlagSets(c, {&sets.standaloneFlagSet, &sets.sshFlagSet},
                 {"ssh-username", "ssh-private-key-file", "cluster"});
  c.run = postInstallHandler;
  return c;
}

}  // namespace qvex::cmd
