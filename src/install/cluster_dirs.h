// Per-cluster working directories and the flow of an existing installation.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "render/modules.h"
#include "terraform/outputs_fwd.h"

namespace qvex::terraform {
struct Client;
}  // namespace qvex::terraform

namespace qvex::install {

// The working directories of one cluster name (initConfigs).
struct ClusterPaths {
  std::string configDir;
  std::string qvexModuleConfigDir;
  std::string iamModuleConfigDir;
  std::string qkarpenterModuleConfigDir;
  std::string infraModuleConfigDir;
};

// The modules by the names operators use (plan --module, the status report), each with its
// directory, its module and the command that writes its main.tf.
struct OperatorModule {
  const char* name;
  std::string ClusterPaths::*dir;
  render::Module module;
  const char* writtenBy;
};
inline constexpr std::array<OperatorModule, 4> kOperatorModules = {{
    {"product", &ClusterPaths::qvexModuleConfigDir, render::Module::QVEX,
     "precheck (or create-standalone)"},
    {"iam", &ClusterPaths::iamModuleConfigDir, render::Module::IAM, "apply-iam"},
    {"autoscaler", &ClusterPaths::qkarpenterModuleConfigDir, render::Module::QKarpenter,
     "eksconfig"},
    {"infra-eks", &ClusterPaths::infraModuleConfigDir, render::Module::InfraEKS,
     "create-standalone"},
}};

// Each module has a state directory "<module>.state" in the cluster's directory; these are the
// modules' names, which also name their state and files in a state store.
inline constexpr std::string_view kModuleDirSuffix = ".state";
inline constexpr const char* kQVEXModule = "qvex";
inline constexpr const char* kIAMModule = "qvex-iam";
inline constexpr const char* kQKarpenterModule = "qkarpenter";
inline constexpr std::string_view kInfraModulePrefix = "infra-";  // followed by --environment

// The directory under the configuration root that holds the files private to one run (a merged
// AWS file for Terraform), one folder per run. No cluster can take its name.
inline constexpr const char* kRunFilesDirName = ".runs";

// A cluster name is one directory name under the configuration root: not empty, not "." or "..",
// no path separator, not kRunFilesDirName. destroy removes the cluster's directory tree, so
// nothing else may pass.
base::Result<void> validateClusterName(const std::string& name, const std::string& configRoot);
// The same rule for --environment, which names the infra-eks directory ("infra-<value>.state").
base::Result<void> validateEnvironment(const std::string& environment,
                                       const std::string& configRoot);

// The cluster names that have a directory under the configuration root, sorted; plain files
// (the run log) and names no cluster could have are left out. None when the root cannot be read.
std::vector<std::string> existingClusterNames(const std::string& configRoot);

// The cluster's directories under the configuration root, for its name and --environment.
// Touches no file.
ClusterPaths initConfigs(const std::string& configRoot, const std::string& clusterName,
                         const std::string& environment);

// Creates the product, IAM and autoscaler state directories, and the infra-eks one when asked.
base::Result<void> initTerraformModules(const ClusterPaths& paths, bool enableInfra);

// The product module's outputs, for the steps that need the installed management server:
// "failed to read directory %q: %v" when its directory cannot be examined, "failed to fetch the
// Terraform module %q's outputs: %w" when Terraform cannot read them.
base::Result<terraform::Outputs> readQVEXModuleOutputs(const base::Context& ctx,
                                                       const terraform::Client& terraform,
                                                       const ClusterPaths& paths);

// The flow of the cluster, read back from the product module's outputs; false when it cannot be
// told (never an error: problems are logged).
bool determineStandaloneFlowFlag(const base::Context& ctx, const terraform::Client& terraform,
                                 const ClusterPaths& paths, const base::Logger& logger);

}  // namespace qvex::install
