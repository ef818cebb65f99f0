// Renewal of the EKS token in the kubeconfig of a standalone stack.
#include "install/kubeconfig_refresh.h"

#include <fmt/format.h>

#include <string>

#include "aws/token.h"
#include "base/base64.h"
#include "base/io.h"
#include "base/strings.h"
#include "k8s/client.h"
#include "k8s/kubeconfig_writer.h"
#include "terraform/outputs.h"

namespace qvex::install {

const base::Error ErrEKSClusterNameInTerraformOutputs(
    "missing \"eks_cluster_name\" output from infra-eks Terraform module");
const base::Error ErrEKSClusterARNInTerraformOutputs(
    "missing \"eks_cluster_arn\" output from infra-eks Terraform module");
const base::Error ErrEKSClusterEndpointInTerraformOutputs(
    "missing \"eks_cluster_endpoint\" output from infra-eks Terraform module");
const base::Error ErrEKSClusterCADataInTerraformOutputs(
    "missing \"eks_cluster_certificate_authority_data\" output from infra-eks Terraform module");

EKSTokenSource sessionTokenSource(const aws::Client& session) {
  return [&session](const base::Context& ctx, const std::string& clusterName) {
    return aws::GetEKSToken(ctx, session, clusterName);
  };
}

base::Result<std::string> writeKubeconfig(const base::Context& ctx,
                                          const terraform::Outputs& outputs,
                                          const std::string& kubeconfigPath,
                                          const EKSTokenSource& getToken) {
  // Outputs of another type count as missing.
  const std::string* name = terraform::stringOutput(outputs, "eks_cluster_name");
  if (!name) return ErrEKSClusterNameInTerraformOutputs;
  const std::string* arn = terraform::stringOutput(outputs, "eks_cluster_arn");
  if (!arn) return ErrEKSClusterARNInTerraformOutputs;
  const std::string* endpoint = terraform::stringOutput(outputs, "eks_cluster_endpoint");
  if (!endpoint) return ErrEKSClusterEndpointInTerraformOutputs;
  const std::string* caText =
      terraform::stringOutput(outputs, "eks_cluster_certificate_authority_data");
  if (!caText) return ErrEKSClusterCADataInTerraformOutputs;

  auto ca = base::decodeBase64(*caText);
  if (!ca) return base::wrap("failed to decode the certificate authority's data", ca.error());
  auto token = getToken(ctx, *name);
  if (!token) return base::wrap("failed to fetch the EKS token", token.error());
  auto written = k8s::WriteKubeconfig(kubeconfigPath, *arn, *endpoint, *token, *ca);
  // Kept text, see docs/kept-texts.md.
  if (!written) return base::wrap("failed to write to kube config", written.error());
  return written;
}

base::Result<void> runUpdateKubeconfig(const base::Context& ctx, const terraform::Client& terraform,
                                       const std::string& infraModuleConfigDir,
                                       const std::string& kubeconfig,
                                       const EKSTokenSource& getToken, const base::TextOut& out) {
  (void)out("Reading infra-eks module's outputs...\n");
  auto outputs = terraform::moduleOutputs(ctx, terraform, infraModuleConfigDir);
  if (!outputs) {
    return outputs.error();
  }
  // Never applied, or destroyed since: there is no cluster to write an entry for.
  // Kept text, see docs/kept-texts.md.
  if (outputs->empty()) {
    return base::Error(
        fmt::format("failed to update kubeconfig file. Terraform outputs are empty at {}\n",
                    infraModuleConfigDir));
  }
  if (auto r = writeKubeconfig(ctx, *outputs, kubeconfig, getToken); !r) {
    // Kept text, see docs/kept-texts.md.
    return base::embed("failed to write to kube config file " + base::quote(kubeconfig), r.error());
  }
  return {};
}

base::Result<void> runUpdateKubeconfig(const base::Context& ctx, const StackKubeconfig& refresh) {
  return runUpdateKubeconfig(ctx, refresh.terraform, refresh.infraModuleConfigDir,
                             refresh.kubeconfig, sessionTokenSource(refresh.aws));
}

base::Result<k8s::Client> refreshKubeconfigAndClient(const base::Context& ctx,
                                                     const StackKubeconfig& refresh) {
  if (auto r = runUpdateKubeconfig(ctx, refresh); !r) return r.error();
  auto kube = k8s::InitClient(refresh.kubeconfig);
  if (!kube) return base::wrap("failed to initialize kube client", kube.error());
  return kube;
}

}  // namespace qvex::install
