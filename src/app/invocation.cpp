// The views of the run's invocation that the commands hand to the steps, and the opening of every
// cluster command.
#include "commands/commands.h"
#include "install/cluster_dirs.h"
#include "precheck/steps.h"

namespace qvex::app {

cli::Handler bindInvocation(Invocation& inv, InvocationHandler fn) {
  return [&inv, fn](const base::Context& ctx, cli::Command& cmd,
                    const std::vector<std::string>& args) { return fn(ctx, inv, cmd, args); };
}

install::ClusterAccess clusterAccess(Invocation& inv) {
  return {.clusterName = inv.opts.standalone.clusterName,
          .paths = inv.paths,
          .aws = inv.aws,
          .terraform = inv.terraform,
          .kube = inv.kube,
          .kubeconfig = inv.opts.global.kubeconfig,
          .httpTimeout = inv.opts.global.httpTimeout,
          .logger = inv.logger};
}

precheck::PrecheckSettings precheckSettings(const Invocation& inv) {
  const Options& o = inv.opts;
  precheck::AssessSettings s;
  s.region = inv.aws.Region;
  s.enableHyperthreading = o.nsurge.nsurgeEnableHyperthreading;
  s.enableBalloon = o.nsurge.nsurgeEnableBalloon;
  s.environment = o.tf.environment;
  s.mgmtServerAMIID = o.mgmtServer.mgmtServerAMIID;
  s.moduleSrcDir = o.tf.moduleSrcDir;
  s.nfsDNSName = o.ha.nfsDNSName;
  s.nfsSecurityGroupID = o.ha.nfsSecgroupID;
  s.version = inv.build.version;
  s.qvexModuleDownloadURL = inv.build.downloadURLs.qvexModuleDownloadURL;
  return {.assess = std::move(s),
          .sshKeyPairName = o.mgmtServer.sshKeyPairName,
          .terminationProtection = o.mgmtServer.terminationProtection,
          .reportJSON = o.precheck.reportJSON};
}

install::ModuleFiles moduleFiles(const Invocation& inv) {
  return {.dirs = inv.paths,
          .clusterName = inv.opts.standalone.clusterName,
          .moduleSrcDir = inv.opts.tf.moduleSrcDir,
          .overrideExistingParams = inv.opts.tf.overrideExistingParams,
          .version = inv.build.version,
          .downloadURLs = inv.build.downloadURLs};
}

base::Result<bool> prepareClusterDirs(const base::Context& ctx, Invocation& inv) {
  inv.paths = install::initConfigs(inv.configRoot, inv.opts.standalone.clusterName,
                                   inv.opts.tf.environment);
  bool isStandaloneFlow =
      install::determineStandaloneFlowFlag(ctx, inv.terraform, inv.paths, inv.logger);
  if (auto r = install::initTerraformModules(inv.paths, isStandaloneFlow); !r) {
    return base::wrap("failed to initialize Terraform modules", r.error());
  }
  return isStandaloneFlow;
}

}  // namespace qvex::app
