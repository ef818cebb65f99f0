// The post-install command: the readiness checks of an installation.
#include "install/post_install.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/flagsets.h"
#include "app/invocation.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"

namespace qvex::commands {

namespace {

// The operator's OpenSSH known-hosts file, from HOME as the shell has it (not the password
// database, which differs under sudo).
std::string knownHostsFile(const Invocation& inv) { return inv.homeDir + "/.ssh/known_hosts"; }

base::Result<void> postInstallHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                      const std::vector<std::string>&) {
  base::print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = app::prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  const install::PostInstallSSH login{.username = inv.opts.ssh.sshUsername,
                                      .privateKeyFile = inv.opts.ssh.sshPrivateKeyFile,
                                      .knownHostsFile = knownHostsFile(inv)};
  if (auto r = install::runPostInstall(ctx, app::clusterAccess(inv), login, *flow); !r) {
    return base::wrap("failed to run post-install", r.error());
  }
  return {};
}

}  // namespace

CommandEntry newPostInstallCmd(Invocation& inv) {
  cli::Command c;
  c.name = "post-install";
  c.shortHelp =
      "post-install runs a series of post installation checks to ensure service readiness.";
  c.example =
      "  # Check a standalone stack with the SSH user name and the private key file of the key\n"
      "  # pair used to install it\n"
      "  qvex-setup post-install --cluster my-stack --ssh-username ubuntu -i ~/.ssh/my-key.pem";
  app::FlagSets sets = app::parseFlagSets(inv);
  app::attachFlagSets(c, {&sets.standaloneFlagSet, &sets.sshFlagSet},
                      {"ssh-username", "ssh-private-key-file", "cluster"});
  c.run = app::bindInvocation(inv, postInstallHandler);
  return {std::move(c), Startup{.readsClusterOnly = true}};
}

}  // namespace qvex::commands
