// Renewal of the EKS token in the kubeconfig of a standalone stack.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "terraform/terraform.h"

namespace qvex::cmd {

// An infra-eks output that writeKubeconfig needs is missing or not a string.
extern const base::Error ErrEKSClusterNameInTerraformOutputs;
extern const base::Error ErrEKSClusterARNInTerraformOutputs;
extern const base::Error ErrEKSClusterEndpointInTerraformOutputs;
extern const base::Error ErrEKSClusterCADataInTerraformOutputs;

// Gives a bearer token for the EKS cluster of that name.
using EKSTokenSource = std::function<base::Result<std::string>(const base::Context& ctx,
                                                               const std::string& clusterName)>;

// Writes the standalone cluster's entry, with a fresh EKS token, into the kubeconfig at
// kubeconfigPath, from the infra-eks module's outputs. Returns the path written. A missing or
// non-string output gives its sentinel error as it is.
base::Result<std::string> writeKubeconfig(const base::Context& ctx,
                                          const terraform::Outputs& outputs,
                                          const std::string& kubeconfigPath);
// The same with the token taken from getToken instead of the AWS session.
base::Result<std::string> writeKubeconfig(const base::Context& ctx,
                                          const terraform::Outputs& outputs,
                                          const std::string& kubeconfigPath,
                                          const EKSTokenSource& getToken);

// The refresh that every command of the standalone flow runs before it works on the cluster:
// reads the infra-eks outputs of the cluster and writes its entry into the --kubeconfig file.
base::Result<void> runUpdateKubeconfig(const base::Context& ctx);
// The same with the token taken from getToken.
base::Result<void> runUpdateKubeconfig(const base::Context& ctx, const EKSTokenSource& getToken);

// The error of a step whose implementation has not landed in this build.
base::Error notAvailableYet(std::string_view what);

}  // namespace qvex::cmd
