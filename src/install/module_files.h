// The four module files as the commands write them: sources, checks and write policies.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/cluster_dirs.h"
#include "render/module_source.h"
#include "render/modules.h"
#include "terraform/outputs_fwd.h"

namespace qvex::install {

struct StoreSite;

// Where one cluster's module files go and where their sources come from: the cluster's
// directories and name, --module-src-dir, --override-existing-params and the release this
// binary is (its version names the archives; the download location of each module); and the state
// store that keeps the files, if the cluster has one.
struct ModuleFiles {
  const ClusterPaths& dirs;
  const std::string& clusterName;
  const std::string& moduleSrcDir;
  bool overrideExistingParams = false;
  const std::string& version;
  const render::ModuleDownloadURLs& downloadURLs;
  const StoreSite* store = nullptr;
};

// The options a standalone stack's module file reads besides the cluster: the region of the
// session, --vpc-cidr, --ssh-key-pair-name and --environment.
struct StandaloneStack {
  const std::string& region;
  const std::string& vpcCIDR;
  const std::string& sshKeyPairName;
  const std::string& environment;
};

// The options the product module file cannot do without (--ssh-key-pair-name), one violation
// per line.
base::Result<void> validatePrecheckArgs(std::string_view sshKeyPairName);
// The options a standalone stack cannot do without, one violation per line.
base::Result<void> validateStandaloneArgs(std::string_view vpcCIDR,
                                          std::string_view sshKeyPairName);

// The `source` of a module file: the archive in --module-src-dir, or the download location.
std::string moduleSource(const ModuleFiles& files, render::Module module);

// Each writer writes main.tf in its module's state directory when it is missing or
// --override-existing-params is set, after its checks; an existing file is otherwise left as it
// is. With a store, the file then goes into it unless it is there as last synced, before any
// Terraform run reads it. Returns whether the file was written. The product module's parameters,
// its source included, come from the assessment.
base::Result<bool> writeQVEXModuleFile(const base::Context& ctx, const ModuleFiles& files,
                                       const render::QVEXModuleParams& params,
                                       std::string_view sshKeyPairName);
base::Result<bool> writeIAMModuleFile(const base::Context& ctx, const ModuleFiles& files,
                                      const std::string& eksClusterName, const std::string& region);
base::Result<bool> writeInfraModuleFile(const base::Context& ctx, const ModuleFiles& files,
                                        const StandaloneStack& stack);
base::Result<bool> writeQKarpenterModuleFile(const base::Context& ctx, const ModuleFiles& files,
                                             const terraform::Outputs& qvexOutputs);

}  // namespace qvex::install
