// The EKS integration that eksconfig and create-standalone share: aws-auth, CNI and CSI
// takeover, the autoscaler, the report.
#include "install/eksconfig.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "aws/api_calls.h"
#include "aws/qvex_resources.h"
#include "base/io.h"
#include "base/strings.h"
#include "install/access_entries.h"
#include "install/cluster_dirs.h"
#include "install/kubeconfig_refresh.h"
#include "install/module_files.h"
#include "k8s/aws_auth.h"
#include "k8s/cni.h"
#include "k8s/csi.h"
#include "k8s/json_util.h"
#include "k8s/qkarpenter.h"
#include "product/cluster_names.h"
#include "product/resources.h"
#include "render/icons.h"
#include "terraform/outputs.h"

namespace qvex::install {

namespace {

using product::kAuthConfigMap;
using product::kQKarpenterNamespace;
using product::kSystemNamespace;
// The autoscaler's apply has a fixed deadline: --apply-timeout is the IAM module's.
constexpr auto kQKarpenterApplyTimeout = std::chrono::minutes(30);

// The nodegroup requirement of a DaemonSet's pod template: the first required term's first
// expression for the nodegroup label (in any letter case). False when there is no term at all.
bool nodegroupAffinity(const k8s::Object& ds, render::CNINodegroupAffinityParams& row) {
  const k8s::Object* terms = nullptr;
  const auto ptr = nlohmann::json::json_pointer(
      "/spec/template/spec/affinity/nodeAffinity/requiredDuringSchedulingIgnoredDuringExecution/"
      "nodeSelectorTerms");
  if (ds.contains(ptr)) terms = &ds.at(ptr);
  if (terms == nullptr || !terms->is_array() || terms->empty()) return false;
  const k8s::Object& first = terms->front();
  if (!first.is_object() || !first.contains("matchExpressions") ||
      !first["matchExpressions"].is_array()) {
    return true;
  }
  for (const k8s::Object& e : first["matchExpressions"]) {
    if (!e.is_object()) continue;
    std::string key = k8s::json::StringAt(e, "key");
    if (!base::EqualFold(key, k8s::kNodegroupLabel)) continue;
    row.AffinityKey = key;
    row.AffinityOperator = k8s::json::StringAt(e, "operator");
    if (e.contains("values") && e["values"].is_array()) {
      for (const k8s::Object& v : e["values"]) {
        if (v.is_string()) row.AffinityValues.push_back(v.get<std::string>());
      }
    }
    break;
  }
  return true;
}

}  // namespace

base::Result<void> runEKSConfig(const base::Context& ctx, const ClusterAccess& cluster,
                                const EKSConfigImages& images, const ModuleFiles& files,
                                bool isStandaloneFlow) {
  base::print(fmt::format("Configuring EKS cluster '{}'...\n", cluster.clusterName));
  if (isStandaloneFlow) {
    base::print("Updating EKS token...\n");
    auto kube = refreshKubeconfigAndClient(ctx, cluster.kubeconfigRefresh());
    if (!kube) return base::embed("failed to update EKS token in kube config", kube.error());
    cluster.kube = std::move(*kube);
  }
  const k8s::Client* kube = cluster.currentKube();

  base::print("Configuring Q-Vex IAM authentication...\n");
  const std::string mode = authenticationMode(ctx, cluster);
  auto roles = applyIAMAuth(ctx, cluster.aws, kube, cluster.clusterName, cluster.httpTimeout, mode);
  // Kept text, see docs/kept-texts.md.
  if (!roles) return base::wrap("failed to configuring Q-Vex IAM authentication", roles.error());

  base::print("Configuring CNI nodegroup affinity and container image...\n");
  auto cnis = updateCNIConfiguration(ctx, kube, images, cluster.httpTimeout);
  if (!cnis) return base::wrap("failed to update the CNI configuration", cnis.error());

  base::print("Configuring CSI...\n");
  if (auto csi = updateCSIConfiguration(ctx, kube, images, cluster.httpTimeout); !csi) {
    return base::wrap("failed to update the CSI configuration", csi.error());
  }

  base::print("Reading QVEX module's outputs...\n");
  auto outputs = readQVEXModuleOutputs(ctx, cluster.terraform, cluster.paths);
  if (!outputs) return outputs.error();

  base::print("Installing Karpenter...\n");
  auto qkarpenter = applyQKarpenter(ctx, files, cluster.terraform, kube, *outputs);
  if (!qkarpenter) return base::wrap("failed to install qKarpenter", qkarpenter.error());

  auto params = eksConfigParams(ctx, cluster.terraform, cluster.paths.qkarpenterModuleConfigDir,
                                *roles, *cnis, *qkarpenter, usesAccessEntriesOnly(mode));
  if (!params) return base::wrap("failed to fetch the EKS config params", params.error());
  if (auto r = executeEKSConfigTmpls(*params); !r) {
    return base::wrap("failed to execute eksconfig's template", r.error());
  }
  return {};
}

std::string authenticationMode(const base::Context& ctx, const ClusterAccess& cluster) {
  std::optional<aws::ClusterAnswer> asked;
  const aws::ClusterAnswer* answer = cluster.clusterAnswer;
  if (answer == nullptr) {
    base::ScopedTimeout deadline(ctx, cluster.httpTimeout);
    asked = aws::eksDescribeCluster(deadline.ctx(), cluster.aws.EKS, cluster.clusterName);
    answer = &*asked;
  }
  std::string mode;
  if (*answer && (*answer)->Cluster) mode = (*answer)->Cluster->AccessConfig.AuthenticationMode;
  return mode.empty() ? std::string(product::kConfigMapAuthMode) : mode;
}

bool usesAccessEntriesOnly(const std::string& authenticationMode) {
  return authenticationMode == product::kAPIAuthMode;
}

namespace {

// The N-Surge roles that exist, controller first, each with the access entry it needs.
base::Result<std::vector<std::string>> applyAccessEntries(const base::Context& ctx,
                                                          const aws::Client& session,
                                                          const std::string& clusterName) {
  auto found = aws::GetNSurgeIAM(ctx, session, clusterName, product::nsurgeIAMNames(clusterName));
  if (!found) return base::wrap("failed to get nsurge IAM roles", found.error());
  std::vector<aws::Role> roles;
  for (const auto& [kind, name] : product::nsurgeIAMNames(clusterName)) {
    auto it = found->roles.find(kind);
    if (it != found->roles.end() && it->second.Role) roles.push_back(*it->second.Role);
  }
  return ensureAccessEntries(ctx, session, clusterName, roles);
}

}  // namespace

base::Result<std::vector<std::string>> applyIAMAuth(const base::Context& ctx,
                                                    const aws::Client& session,
                                                    const k8s::Client* kubeOrNull,
                                                    const std::string& clusterName,
                                                    std::chrono::nanoseconds httpTimeout,
                                                    const std::string& authenticationMode) {
  if (usesAccessEntriesOnly(authenticationMode)) {
    base::ScopedTimeout deadline(ctx, httpTimeout);
    auto roles = applyAccessEntries(deadline.ctx(), session, clusterName);
    if (!roles) return base::wrap("failed to apply IAM auth", roles.error());
    return roles;
  }
  auto kube = kubeClient(kubeOrNull);
  if (!kube) return base::wrap("failed to apply IAM auth", kube.error());
  base::ScopedTimeout deadline(ctx, httpTimeout);
  // The roles come from IAM through the run's AWS session; aws-auth maps whichever exist.
  k8s::NSurgeRoleLookup lookup =
      [&session](const base::Context& c,
                 const std::string& cluster) -> base::Result<std::map<std::string, std::string>> {
    auto found = aws::GetNSurgeIAM(c, session, cluster, product::nsurgeIAMNames(cluster));
    if (!found) return found.error();
    std::map<std::string, std::string> arns;
    for (const auto& [kind, out] : found->roles) {
      if (out.Role) arns[kind] = out.Role->Arn;
    }
    return arns;
  };
  auto roles = k8s::ApplyIAMAuth(deadline.ctx(), **kube, clusterName, kSystemNamespace,
                                 kAuthConfigMap, lookup);
  if (!roles) return base::wrap("failed to apply IAM auth", roles.error());
  return roles;
}

base::Result<std::vector<k8s::Object>> updateCNIConfiguration(
    const base::Context& ctx, const k8s::Client* kubeOrNull, const EKSConfigImages& images,
    std::chrono::nanoseconds httpTimeout) {
  auto kube = kubeClient(kubeOrNull);
  if (!kube) return kube.error();
  base::ScopedTimeout deadline(ctx, httpTimeout);
  return k8s::UpdateCNIConfiguration(deadline.ctx(), **kube, images.cniImage, images.cniInitImage);
}

base::Result<std::vector<k8s::Object>> updateCSIConfiguration(
    const base::Context& ctx, const k8s::Client* kubeOrNull, const EKSConfigImages& images,
    std::chrono::nanoseconds httpTimeout) {
  auto kube = kubeClient(kubeOrNull);
  if (!kube) return kube.error();
  base::ScopedTimeout deadline(ctx, httpTimeout);
  return k8s::UpdateCSIConfiguration(deadline.ctx(), **kube, images.csiImage);
}

base::Result<k8s::Object> applyQKarpenter(const base::Context& ctx, const ModuleFiles& files,
                                          const terraform::Client& terraform,
                                          const k8s::Client* kubeOrNull,
                                          const terraform::Outputs& qvexModuleOutputs) {
  if (auto r = writeQKarpenterModuleFile(ctx, files, qvexModuleOutputs); !r) return r.error();
  const std::string& dir = files.dirs.qkarpenterModuleConfigDir;
  base::ScopedTimeout deadline(ctx, kQKarpenterApplyTimeout);
  if (auto r = terraform::Apply(deadline.ctx(), terraform, dir); !r) {
    return base::wrap("failed to apply the Terraform module " + base::quote(dir), r.error());
  }
  auto kube = kubeClient(kubeOrNull);
  if (!kube) return kube.error();
  // The Deployment is read under the command's context: the apply's deadline is not its own.
  auto deployment = k8s::GetQKarpenter(ctx, **kube, kQKarpenterNamespace);
  if (!deployment) {
    // Kept text, see docs/kept-texts.md.
    return base::wrap(fmt::format("failed to get qKarpenter deployments from namespace {}",
                                  base::quote(kQKarpenterNamespace)),
                      deployment.error());
  }
  return deployment;
}

base::Result<render::EKSConfigParams> eksConfigParams(
    const base::Context& ctx, const terraform::Client& terraform,
    const std::string& qkarpenterModuleConfigDir, const std::vector<std::string>& iamRoles,
    const std::vector<k8s::Object>& cnis, const k8s::Object& qkarpenter, bool accessEntries) {
  render::EKSConfigParams p;
  p.AuthConfigMapNamespace = kSystemNamespace;
  p.AuthConfigMapName = kAuthConfigMap;
  p.AccessEntries = accessEntries;
  for (const std::string& arn : iamRoles) {
    p.IAM.push_back({.RoleARN = arn, .RoleIcon = render::kOKIcon});
  }
  if (iamRoles.empty()) {
    p.IAM.push_back({.RoleWarning = accessEntries
                                        ? "No Q-Vex IAM roles found for EKS access entries"
                                        : "No Q-Vex IAM roles found in the aws-auth ConfigMap",
                     .RoleIcon = render::kWarningIcon});
  }
  for (const k8s::Object& ds : cnis) {
    render::CNINodegroupAffinityParams row;
    static_cast<render::CNIParams&>(row) = cniParams(ds);
    if (!nodegroupAffinity(ds, row)) {
      row.Warning =
          "WARNING: CNI daemon set node affinity not set. Check the kube-system/aws-node CNI "
          "daemon set configuration.";
      row.Icon = render::kWarningIcon;
    }
    p.CNI.push_back(std::move(row));
  }
  auto q = qkarpenterParams(ctx, terraform, qkarpenterModuleConfigDir, qkarpenter);
  if (!q) return base::wrap("failed to get qKarpenter params", q.error());
  p.QKarpenter = std::move(*q);
  return p;
}

base::Result<void> executeEKSConfigTmpls(const render::EKSConfigParams& params) {
  return render::printEKSConfig(params);
}

}  // namespace qvex::install
