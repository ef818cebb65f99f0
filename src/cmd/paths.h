// Per-cluster working directories and the flow of an existing installation.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/invocation.h"
#include "terraform/outputs_fwd.h"

namespace qvex::cmd {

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

// Computes inv.paths from the configuration root, the cluster name and the environment.
// Touches no file.
void initConfigs(Invocation& inv);

// Creates the product, IAM and autoscaler state directories, and the infra-eks one when asked.
base::Result<void> initTerraformModules(const ClusterPaths& paths, bool enableInfra);

// The product module's outputs, for the steps that need the installed management server:
// "failed to read directory %q: %v" when its directory cannot be examined, "failed to fetch the
// Terraform module %q's outputs: %w" when Terraform cannot read them.
base::Result<terraform::Outputs> readQVEXModuleOutputs(const base::Context& ctx,
                                                       const Invocation& inv);

// The flow of the cluster, read back from the product module's outputs; false when it cannot be
// told (never an error: problems are logged).
bool determineStandaloneFlowFlag(const base::Context& ctx, const Invocation& inv);

}  // namespace qvex::cmd
