// The EKS integration that eksconfig and create-standalone share, and the autoscaler row that the
// post-install report shows too.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/cluster_access.h"
#include "install/module_files.h"
#include "install/report_rows.h"
#include "k8s/rest.h"
#include "render/eksconfig_report.h"
#include "terraform/outputs_fwd.h"

namespace qvex::install {

// The images that --cni-image, --cni-init-image and --csi-image set on the Corvane DaemonSets.
struct EKSConfigImages {
  const std::string& cniImage;
  const std::string& cniInitImage;
  const std::string& csiImage;
};

// Maps the N-Surge roles in aws-auth, splits the CNI and CSI DaemonSets, installs the autoscaler
// and prints the report. The standalone flow first refreshes the kubeconfig and replaces the
// cluster's Kubernetes client with one built from it. The first failing step ends the run;
// nothing done is undone.
base::Result<void> runEKSConfig(const base::Context& ctx, const ClusterAccess& cluster,
                                const EKSConfigImages& images, const ModuleFiles& files,
                                bool isStandaloneFlow);
// The cluster's authentication mode: DescribeCluster's answer of the start-up, or (null) a new
// one under --http-timeout. A missing or empty mode, and a cluster that could not be described,
// read as CONFIG_MAP, the mode of clusters made before EKS had access entries.
std::string authenticationMode(const base::Context& ctx, const ClusterAccess& cluster);
// True for the one mode in which EKS ignores aws-auth and reads only access entries.
bool usesAccessEntriesOnly(const std::string& authenticationMode);

// Lets the N-Surge roles into the cluster by the mechanism its authentication mode reads: the
// aws-auth ConfigMap (CONFIG_MAP, API_AND_CONFIG_MAP) or access entries (API, where aws-auth is
// neither read nor written). Gives the roles' ARNs.
// The three Kubernetes steps, each under its own deadline (--http-timeout). A null client (a
// command that started without one) is an error, except for the IAM step on an API cluster, which
// does not reach Kubernetes.
base::Result<std::vector<std::string>> applyIAMAuth(const base::Context& ctx,
                                                    const aws::Client& session,
                                                    const k8s::Client* kube,
                                                    const std::string& clusterName,
                                                    std::chrono::nanoseconds httpTimeout,
                                                    const std::string& authenticationMode);
base::Result<std::vector<k8s::Object>> updateCNIConfiguration(const base::Context& ctx,
                                                              const k8s::Client* kube,
                                                              const EKSConfigImages& images,
                                                              std::chrono::nanoseconds httpTimeout);
base::Result<std::vector<k8s::Object>> updateCSIConfiguration(const base::Context& ctx,
                                                              const k8s::Client* kube,
                                                              const EKSConfigImages& images,
                                                              std::chrono::nanoseconds httpTimeout);
// Writes the autoscaler module file when it is due, applies it under a fixed 30-minute deadline
// and returns the autoscaler's Deployment.
base::Result<k8s::Object> applyQKarpenter(const base::Context& ctx, const ModuleFiles& files,
                                          const terraform::Client& terraform,
                                          const k8s::Client* kube,
                                          const terraform::Outputs& qvexModuleOutputs);
// The report's model from the mapped role ARNs, the CNI DaemonSets and the Deployment;
// accessEntries when the roles were let in by access entries.
base::Result<render::EKSConfigParams> eksConfigParams(const base::Context& ctx,
                                                      const terraform::Client& terraform,
                                                      const std::string& qkarpenterModuleConfigDir,
                                                      const std::vector<std::string>& iamRoles,
                                                      const std::vector<k8s::Object>& cnis,
                                                      const k8s::Object& qkarpenter,
                                                      bool accessEntries = false);
base::Result<void> executeEKSConfigTmpls(const render::EKSConfigParams& params);

}  // namespace qvex::install
