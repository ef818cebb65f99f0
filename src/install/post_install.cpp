// The post-install readiness checks: the Management Server over SSH, the CNI DaemonSets and
// the autoscaler.
#include "install/post_install.h"

#include <fmt/format.h>

#include <optional>

#include "base/io.h"
#include "base/status.h"
#include "base/strings.h"
#include "install/cluster_dirs.h"
#include "install/kubeconfig_refresh.h"
#include "install/lookups.h"
#include "install/report_rows.h"
#include "k8s/qkarpenter.h"
#include "product/cluster_names.h"
#include "ssh/client.h"
#include "terraform/outputs.h"

namespace qvex::install {

namespace {

constexpr const char* kUnitsCommand =
    "systemctl list-units qcomputed.service qcompute-deploy.service slurmctld.service "
    "slurm.service munge.service docker.service";
constexpr const char* kContainersCommand = "sudo docker ps";
using product::kQKarpenterNamespace;
// The management server's SSH port: the product opens no other.
constexpr int kSSHPort = 22;

}  // namespace

render::ServiceStatusParams systemStatusParams(const base::Result<ssh::CommandOutput>& output) {
  render::ServiceStatusParams status;
  if (!output) {
    // Both commands' warnings read so. Kept text, see docs/kept-texts.md.
    status.Warning = "failed to list system units: " + output.error().message();
    return status;
  }
  status.Output = output->text;
  if (output->dropped > 0) {
    status.Cut =
        fmt::format("the output was cut: only its first {} are shown, {} more were dropped",
                    base::SizeText(output->text.size()), base::SizeText(output->dropped));
  }
  return status;
}

base::Result<void> runPostInstall(const base::Context& ctx, const ClusterAccess& cluster,
                                  const PostInstallSSH& login, bool isStandaloneFlow) {
  if (isStandaloneFlow) {
    base::print("Updating EKS token...\n");
    auto kube = refreshKubeconfigAndClient(ctx, cluster.kubeconfigRefresh());
    if (!kube) return base::embed("failed to update EKS token in kube config", kube.error());
    cluster.kube = std::move(*kube);
  }
  base::print("Reading QVEX module's outputs...\n");
  auto outputs = readQVEXModuleOutputs(ctx, cluster.terraform, cluster.paths);
  if (!outputs) return outputs.error();
  auto ip = outputs->find("qvex_mgmt_server_public_ip");
  if (ip == outputs->end() || !ip->second.Value.is_string()) {
    return base::Error("missing 'qvex_mgmt_server_public_ip' output from Q-Vex Terraform module");
  }

  base::StatusWait status(
      fmt::format("checking the services of the management server at {} over SSH",
                  ip->second.Value.get<std::string>()));
  // The dial is bounded by --http-timeout and wakes on an interrupt: an address that drops
  // packets would otherwise hold the command for minutes.
  auto client = ssh::InitClient(ctx, login.username, login.privateKeyFile,
                                ip->second.Value.get<std::string>(), kSSHPort, cluster.httpTimeout,
                                login.knownHostsFile);
  if (!client) return base::wrap("failed to initialize SSH client", client.error());
  // Closed on every way out; a failure to close changes nothing for the report.
  struct Closer {
    ssh::Client& c;
    ~Closer() { (void)ssh::Close(c); }
  } closer{*client};

  render::PostInstallParams params;
  // Each remote command is bounded by --http-timeout too: a server whose command never returns
  // must not hold the report.
  auto remote = [&](const char* command) {
    std::optional<base::ScopedTimeout> bounded;
    if (cluster.httpTimeout > std::chrono::nanoseconds::zero()) {
      bounded.emplace(ctx, cluster.httpTimeout);
    }
    return ssh::Output(bounded ? bounded->ctx() : ctx, *client, command);
  };
  params.UnitsStatus = systemStatusParams(remote(kUnitsCommand));
  params.ContainersStatus = systemStatusParams(remote(kContainersCommand));

  auto cnis = identifyCNI(ctx, lookupScope(cluster));
  // Kept text, see docs/kept-texts.md.
  if (!cnis) return base::wrap("failed to identify CNI(s)", cnis.error());
  for (const k8s::Object& ds : *cnis) params.CNI.push_back(cniParams(ds));

  auto kube = kubeClient(cluster.kube);
  if (!kube) return kube.error();
  auto deployment = k8s::GetQKarpenter(ctx, **kube, kQKarpenterNamespace);
  // Kept text, see docs/kept-texts.md.
  if (!deployment) return base::wrap("failed to fetch qKarpenter's deployment", deployment.error());
  auto row = qkarpenterParams(ctx, cluster.terraform, cluster.paths.qkarpenterModuleConfigDir,
                              *deployment);
  if (!row) return base::wrap("failed to read qKarpenter's params", row.error());
  params.QKarpenter = std::move(*row);

  if (auto r = render::printPostInstall(params); !r) {
    return base::wrap("failed to apply post-install's template", r.error());
  }
  return {};
}

}  // namespace qvex::install
