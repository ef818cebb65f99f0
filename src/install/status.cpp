// The installation's status, read from its module directories and through Terraform.
#include "install/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "aws/eks_inventory.h"
#include "aws/protocol.h"
#include "aws/qvex_resources.h"
#include "base/files.h"
#include "base/lookups.h"
#include "base/strings.h"
#include "install/eksconfig.h"
#include "k8s/api_errors.h"
#include "k8s/aws_auth.h"
#include "k8s/json_util.h"
#include "k8s/qkarpenter.h"
#include "product/cluster_names.h"
#include "product/resources.h"
#include "render/module_file.h"
#include "render/module_source.h"
#include "terraform/outputs.h"
#include "terraform/state.h"

namespace qvex::install {

std::string moduleFileArchive(std::string_view mainTF) {
  std::size_t pos = 0;
  while (pos < mainTF.size()) {
    std::size_t end = mainTF.find('\n', pos);
    if (end == std::string_view::npos) end = mainTF.size();
    std::string_view line = mainTF.substr(pos, end - pos);
    pos = end + 1;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with("source")) continue;
    line.remove_prefix(6);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with("=")) continue;
    std::size_t open = line.find('"');
    std::size_t close = line.rfind('"');
    if (open == std::string_view::npos || close <= open) continue;
    std::string_view source = line.substr(open + 1, close - open - 1);
    return std::string(source.substr(source.rfind('/') + 1));
  }
  return {};
}

namespace {

std::vector<render::StatusChange> statusChanges(
    const std::vector<terraform::ResourceChange>& changes) {
  std::vector<render::StatusChange> out;
  for (const terraform::ResourceChange& c : changes) out.push_back({c.address, c.action});
  return out;
}

render::ModuleStatus readModule(const base::Context& ctx, const StatusSources& sources,
                                const OperatorModule& module) {
  render::ModuleStatus m;
  m.Name = module.name;
  m.Directory = sources.paths.*(module.dir);
  m.BuildArchive = render::ModuleArchiveName(module.module, sources.version);
  const std::string mainTF = m.Directory + "/" + std::string(render::kModuleFileName);
  if (!base::pathExists(mainTF).value_or(false)) return m;
  m.Present = true;
  auto text = base::readFile(mainTF);
  if (!text) {
    m.Problem = text.error().message();
    return m;
  }
  m.Archive = moduleFileArchive(*text);
  m.Resources = terraform::StateResourceInstances(m.Directory);
  auto outputs = terraform::Output(ctx, sources.terraform, m.Directory);
  if (!outputs) {
    m.Problem = "failed to read its outputs: " + outputs.error().message();
    return m;
  }
  for (const auto& [name, value] : *outputs) {
    // Sensitive ones (the console password) never with their value.
    m.Outputs.push_back(
        {name, value.Sensitive ? "" : terraform::formatValue(value.Value), value.Sensitive});
  }
  if (!sources.drift || m.Resources == 0) return m;
  auto drift = terraform::ReadDrift(ctx, sources.terraform, m.Directory, sources.runsDir);
  if (!drift) {
    m.Problem = "failed to plan it: " + drift.error().message();
    return m;
  }
  m.DriftChecked = true;
  m.Drifted = statusChanges(drift->drifted);
  m.Pending = statusChanges(drift->pending);
  return m;
}

// The nodegroup requirement of each required node-selector term of a DaemonSet's pod template,
// as "key operator value,value".
std::vector<std::string> nodegroupSplit(const k8s::Object& ds) {
  std::vector<std::string> split;
  const auto ptr = nlohmann::json::json_pointer(
      "/spec/template/spec/affinity/nodeAffinity/requiredDuringSchedulingIgnoredDuringExecution/"
      "nodeSelectorTerms");
  if (!ds.contains(ptr) || !ds.at(ptr).is_array()) return split;
  for (const k8s::Object& term : ds.at(ptr)) {
    if (!term.is_object() || !term.contains("matchExpressions") ||
        !term["matchExpressions"].is_array()) {
      continue;
    }
    for (const k8s::Object& e : term["matchExpressions"]) {
      if (!e.is_object()) continue;
      const std::string key = k8s::json::StringAt(e, "key");
      if (!base::EqualFold(key, product::kNodegroupLabel)) continue;
      std::string values;
      if (e.contains("values") && e["values"].is_array()) {
        for (const k8s::Object& v : e["values"]) {
          if (v.is_string()) values += (values.empty() ? "" : ",") + v.get<std::string>();
        }
      }
      split.push_back(fmt::format("{} {} {}", key, k8s::json::StringAt(e, "operator"), values));
    }
  }
  return split;
}

base::Result<render::WiringDaemonSet> readDaemonSet(const base::Context& ctx,
                                                    const k8s::Client& kube,
                                                    const std::string& name) {
  render::WiringDaemonSet ds{.Name = name, .Namespace = product::kSystemNamespace};
  auto got = kube.rest->Get(ctx, k8s::kDaemonSets, ds.Namespace, name);
  if (!got) {
    if (k8s::IsNotFoundErr(got.error())) return ds;
    return base::wrap("failed to read the DaemonSet " + base::quote(ds.Namespace + "/" + name),
                      got.error());
  }
  ds.Present = true;
  ds.Split = nodegroupSplit(*got);
  ds.ReadyPods = fmt::format("{}/{}", k8s::StatusCount(*got, "numberReady"),
                             k8s::StatusCount(*got, "desiredNumberScheduled"));
  return ds;
}

// The N-Surge roles that exist, controller first, each with whether the cluster lets it in.
base::Result<std::vector<render::WiringRole>> readRoles(const base::Context& ctx,
                                                        const ClusterAccess& cluster,
                                                        const k8s::Client& kube,
                                                        bool accessEntries) {
  const std::string& name = cluster.clusterName;
  auto found = aws::GetNSurgeIAM(ctx, cluster.aws, name, product::nsurgeIAMNames(name));
  if (!found) return base::wrap("failed to get nsurge IAM roles", found.error());
  std::vector<render::WiringRole> roles;
  for (const auto& [kind, roleName] : product::nsurgeIAMNames(name)) {
    auto it = found->roles.find(kind);
    if (it != found->roles.end() && it->second.Role) roles.push_back({it->second.Role->Arn});
  }
  if (accessEntries) {
    for (render::WiringRole& r : roles) {
      auto policies = aws::ListAssociatedAccessPolicies(ctx, cluster.aws, name, r.ARN);
      if (!policies) {
        if (aws::isErrorCode(policies.error(), "ResourceNotFoundException")) continue;
        return base::wrap("failed to read the access entry of " + base::quote(r.ARN),
                          policies.error());
      }
      r.Mapped = std::any_of(policies->begin(), policies->end(), [](const auto& p) {
        return p.PolicyArn == product::kClusterAdminPolicyArn && p.AccessScope.Type == "cluster";
      });
    }
    return roles;
  }
  auto cm =
      kube.rest->Get(ctx, k8s::kConfigMaps, product::kSystemNamespace, product::kAuthConfigMap);
  if (!cm) {
    if (k8s::IsNotFoundErr(cm.error())) return roles;
    return base::wrap("failed to read the aws-auth ConfigMap", cm.error());
  }
  std::string text;
  const auto ptr = nlohmann::json::json_pointer("/data/mapRoles");
  if (cm->contains(ptr) && cm->at(ptr).is_string()) text = cm->at(ptr).get<std::string>();
  auto mapped = k8s::parseMapRoles(text);
  if (!mapped)
    return base::wrap("failed to read the aws-auth ConfigMap's mapRoles", mapped.error());
  for (render::WiringRole& r : roles) {
    r.Mapped = std::any_of(mapped->begin(), mapped->end(),
                           [&](const k8s::MapRole& m) { return m.RoleARN == r.ARN; });
  }
  return roles;
}

}  // namespace

render::WiringStatus readClusterWiring(const base::Context& ctx, const ClusterAccess& cluster,
                                       const std::string& kubeFailure) {
  render::WiringStatus w;
  w.CNI = {.Name = product::kCrvCNIName, .Namespace = product::kSystemNamespace};
  w.CSI = {.Name = product::kCrvCSIName, .Namespace = product::kSystemNamespace};
  auto kube = kubeClient(cluster.currentKube());
  if (!kube) {
    w.Problem = kubeFailure.empty() ? kube.error().message() : kubeFailure;
    return w;
  }
  w.Read = true;
  w.AuthenticationMode = authenticationMode(ctx, cluster);
  w.AccessEntries = usesAccessEntriesOnly(w.AuthenticationMode);
  const k8s::Client& client = **kube;
  std::vector<std::string> problems;
  {
    base::ScopedTimeout deadline(ctx, cluster.httpTimeout);
    base::TaskGroup tasks(deadline.ctx());
    const base::Context& tctx = tasks.ctx();
    auto roles = tasks.run<std::vector<render::WiringRole>>(
        [&] { return readRoles(tctx, cluster, client, w.AccessEntries); });
    auto cni = tasks.run<render::WiringDaemonSet>(
        [&] { return readDaemonSet(tctx, client, product::kCrvCNIName); });
    auto csi = tasks.run<render::WiringDaemonSet>(
        [&] { return readDaemonSet(tctx, client, product::kCrvCSIName); });
    auto autoscaler = tasks.run<k8s::Object>([&]() -> base::Result<k8s::Object> {
      return client.rest->Get(tctx, k8s::kDeployments, product::kQKarpenterNamespace,
                              k8s::kQKarpenterDeployment);
    });
    if (const auto& r = roles.get(); r) {
      w.Roles = *r;
    } else {
      problems.push_back(r.error().message());
    }
    if (const auto& r = cni.get(); r) {
      w.CNI = *r;
    } else {
      problems.push_back(r.error().message());
    }
    if (const auto& r = csi.get(); r) {
      w.CSI = *r;
    } else {
      problems.push_back(r.error().message());
    }
    if (const auto& r = autoscaler.get(); r) {
      w.AutoscalerPresent = true;
      long long wanted = 1;
      const auto ptr = nlohmann::json::json_pointer("/spec/replicas");
      if (r->contains(ptr) && r->at(ptr).is_number_integer()) wanted = r->at(ptr).get<long long>();
      const long long ready = k8s::StatusCount(*r, "readyReplicas");
      w.AutoscalerReady = wanted > 0 && ready >= wanted;
      w.AutoscalerReadyPods = fmt::format("{}/{}", ready, wanted);
    } else if (!k8s::IsNotFoundErr(r.error())) {
      problems.push_back("failed to read the Deployment " +
                         base::quote(std::string(product::kQKarpenterNamespace) + "/" +
                                     k8s::kQKarpenterDeployment) +
                         ": " + r.error().message());
    }
  }
  for (const std::string& p : problems) w.Problem += (w.Problem.empty() ? "" : "; ") + p;
  return w;
}

render::StatusParams readInstallationStatus(const base::Context& ctx, const StatusSources& sources,
                                            const InstallationIdentity& identity, bool standalone) {
  render::StatusParams status;
  status.Account = identity.account;
  status.Region = identity.region;
  status.Cluster = identity.cluster;
  status.Standalone = standalone;
  for (const OperatorModule& module : kOperatorModules) {
    // Only a standalone stack has an infra-eks module.
    if (module.module == render::Module::InfraEKS && !standalone) continue;
    status.Modules.push_back(readModule(ctx, sources, module));
  }
  status.ExitStatus = statusExitCode(status);
  return status;
}

int statusExitCode(const render::StatusParams& status) {
  bool installed = false, degraded = render::wiringDegraded(status.Wiring), drifted = false;
  for (const render::ModuleStatus& m : status.Modules) {
    installed = installed || m.Resources > 0;
    degraded = degraded || !m.Problem.empty();
    drifted = drifted || !m.Drifted.empty() || !m.Pending.empty();
  }
  if (!installed) return 4;
  if (degraded) return 3;
  if (drifted) return 2;
  return 0;
}

}  // namespace qvex::install
