// Renewal of the EKS token in the kubeconfig of a standalone stack.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "k8s/client.h"
#include "terraform/outputs_fwd.h"
#include "terraform/terraform.h"

namespace qvex::install {

// An infra-eks output that writeKubeconfig needs is missing or not a string.
extern const base::Error ErrEKSClusterNameInTerraformOutputs;
extern const base::Error ErrEKSClusterARNInTerraformOutputs;
extern const base::Error ErrEKSClusterEndpointInTerraformOutputs;
extern const base::Error ErrEKSClusterCADataInTerraformOutputs;

// Gives a bearer token for the EKS cluster of that name.
using EKSTokenSource = std::function<base::Result<std::string>(const base::Context& ctx,
                                                               const std::string& clusterName)>;

// The program's token source: tokens signed with the credentials of session, which must outlive
// the source.
EKSTokenSource sessionTokenSource(const aws::Client& session);

// Writes the standalone cluster's entry, with a fresh EKS token from getToken, into the
// kubeconfig at kubeconfigPath, from the infra-eks module's outputs. Returns the path written. A
// missing or non-string output gives its sentinel error as it is.
base::Result<std::string> writeKubeconfig(const base::Context& ctx,
                                          const terraform::Outputs& outputs,
                                          const std::string& kubeconfigPath,
                                          const EKSTokenSource& getToken);

// What the refresh of a standalone stack's kubeconfig reads: the infra-eks module's directory,
// the --kubeconfig file it writes, and the clients that read the outputs and sign the token.
struct StackKubeconfig {
  const aws::Client& aws;
  const terraform::Client& terraform;
  const std::string& infraModuleConfigDir;
  const std::string& kubeconfig;
};

// The refresh that every command of the standalone flow runs before it works on the cluster:
// reads the infra-eks outputs of the cluster and writes its entry into the kubeconfig file, with
// a token of the AWS session.
base::Result<void> runUpdateKubeconfig(const base::Context& ctx, const StackKubeconfig& refresh);
// The same with the token taken from getToken.
base::Result<void> runUpdateKubeconfig(const base::Context& ctx, const terraform::Client& terraform,
                                       const std::string& infraModuleConfigDir,
                                       const std::string& kubeconfig,
                                       const EKSTokenSource& getToken,
                                       const base::TextOut& out = base::writeStdout);
// The refresh, then a Kubernetes client built from the refreshed file: the client built at
// start-up may hold an expired EKS token, and the steps after the refresh need the fresh one.
base::Result<k8s::Client> refreshKubeconfigAndClient(const base::Context& ctx,
                                                     const StackKubeconfig& refresh);

}  // namespace qvex::install
