// The version command: version, toolchain, platform and the module archives of this build.
#include "render/version.h"

#include "base/io.h"
#include "commands/commands.h"

namespace qvex::commands {

namespace {

base::Result<void> runVersion(const base::Context&, Invocation& inv, cli::Command&,
                              const std::vector<std::string>&) {
  const render::ModuleDownloadURLs& urls = inv.build.downloadURLs;
  render::VersionParams p = render::newVersionParams();
  p.QvexSetupVersion = inv.build.version;
  p.DownloadURLQVEXModule = urls.qvexModuleDownloadURL;
  p.DownloadURLIAMModule = urls.iamModuleDownloadURL;
  p.DownloadURLQKarpenter = urls.qkarpenterModuleDownloadURL;
  p.DownloadURLInfraEKSModule = urls.infraEKSModuleDownloadURL;
  if (auto r = base::writeAll(1, render::renderVersion(p)); !r) {
    return base::wrap("failed to apply template to stdout", r.error());
  }
  return {};
}

}  // namespace

CommandEntry newVersionCmd(Invocation& inv) {
  cli::Command c;
  c.name = "version";
  c.shortHelp = "version prints the version of qvex-setup.";
  c.example =
      "  # Print the version and the download URLs of the Q-Vex Terraform modules\n"
      "  qvex-setup version";
  c.run = app::bindInvocation(inv, runVersion);
  return {std::move(c), Startup{.kubeClient = false}};
}

}  // namespace qvex::commands
