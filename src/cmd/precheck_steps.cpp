// The precheck's steps in their fixed order, and the deadline wrappers of its lookups.
#include "cmd/precheck_steps.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "aws/session.h"
#include "cmd/assess.h"
#include "cmd/commands.h"
#include "cmd/endpoint_probe.h"
#include "cmd/image_sort.h"
#include "cmd/kubeconfig_refresh.h"
#include "cmd/module_files.h"
#include "k8s/cni.h"
#include "qvex/resources.h"

namespace qvex::cmd {

namespace {

// A context that ends --http-timeout from now and is released when the lookup returns.
class LookupDeadline : public base::ScopedTimeout {
 public:
  LookupDeadline(const base::Context& parent, const Invocation& inv)
      : ScopedTimeout(parent, inv.opts.global.httpTimeout) {}
};

template <typename T>
base::Result<T> wrapped(const char* context, base::Result<T> result) {
  if (!result) return base::wrap(context, result.error());
  return result;
}

}  // namespace

base::Result<aws::EKSClusterInventory> describeEKSCluster(const base::Context& ctx,
                                                          const Invocation& inv) {
  LookupDeadline d(ctx, inv);
  return wrapped("failed to describe EKS clusters",
                 aws::DescribeEKSCluster(d.ctx(), inv.aws, inv.opts.standalone.clusterName));
}

base::Result<aws::EKSNetworkInventory> describeEKSNetwork(const base::Context& ctx,
                                                          const Invocation& inv,
                                                          const aws::Cluster& eks) {
  LookupDeadline d(ctx, inv);
  return wrapped("failed to describe EKS network resources",
                 aws::DescribeEKSNetwork(d.ctx(), inv.aws, eks));
}

base::Result<aws::QVEXImages> describeSortedQVEXImages(const base::Context& ctx,
                                                       const Invocation& inv) {
  LookupDeadline d(ctx, inv);
  auto newestFirst = [&inv](const aws::Image& x, const aws::Image& y) {
    return sortByCreationDate(inv.logger, x, y);
  };
  return wrapped(
      "failed to describe qvex images",
      aws::DescribeSortedQVEXImages(d.ctx(), inv.aws, qvex::QVEXImageNamePatterns(), newestFirst));
}

base::Result<aws::QVEXSnapshots> describeQVEXSnapshots(const base::Context& ctx,
                                                       const Invocation& inv) {
  LookupDeadline d(ctx, inv);
  // The session's check found these IDs in the release manifest for the session's region.
  const aws::NamedByKind snapshotIDs = {{qvex::kUbuntuSnapshot, inv.aws.UbuntuSnapshotID},
                                        {qvex::kK8sSnapshot, inv.aws.K8sSnapshotID}};
  // The message says "images" although it is about snapshots: kept as operators know it.
  return wrapped("failed to sorted list qvex images",
                 aws::DescribeSortedQVEXSnapshots(d.ctx(), inv.aws, snapshotIDs));
}

base::Result<aws::NSurgeIAM> getNSurgeIAM(const base::Context& ctx, const Invocation& inv,
                                          const aws::Cluster& eks) {
  LookupDeadline d(ctx, inv);
  return wrapped("failed to fetch nsurge IAM resources",
                 aws::GetNSurgeIAM(d.ctx(), inv.aws, eks.Name, qvex::NSurgeIAMNames(eks.Name)));
}

base::Result<std::vector<k8s::Object>> identifyCNI(const base::Context& ctx,
                                                   const Invocation& inv) {
  auto kube = kubeClient(inv);
  if (!kube) return base::wrap("failed to identify CNI(s)", kube.error());
  LookupDeadline d(ctx, inv);
  return wrapped("failed to identify CNI(s)", k8s::IdentifyCNI(d.ctx(), **kube));
}

base::Result<std::vector<aws::RouteTable>> describeAllRouteTables(
    const base::Context& ctx, const aws::Client& session, const std::vector<std::string>& vpcIDs) {
  std::vector<aws::RouteTable> routeTables;
  std::optional<std::string> token;
  for (;;) {
    auto page = aws::DescribeRouteTables(ctx, session, vpcIDs, token);
    if (!page) return page.error();
    for (auto& rt : page->RouteTables) routeTables.push_back(std::move(rt));
    if (page->NextToken.empty()) return routeTables;
    token = std::move(page->NextToken);
  }
}

base::Result<void> runPrecheck(const base::Context& ctx, Invocation& inv, bool isStandaloneFlow) {
  if (isStandaloneFlow) {
    print("Updating EKS token...\n");
    if (auto r = refreshKubeconfigAndClient(ctx, inv); !r) {
      // Embedded as text: the refresh's own errors are not meant to be recognised above here.
      return base::embed("failed to update EKS token in kube config", r.error());
    }
  }
  print(fmt::format("Assessing environment of '{}' ({})...\n", inv.opts.standalone.clusterName,
                    inv.aws.Region));

  AssessInputs in;
  auto cluster = describeEKSCluster(ctx, inv);
  // Together with the wrapper's "clusters" and the lookup's own message, the cluster is named
  // three times over; operators match the whole chain, so it stays.
  if (!cluster) return base::wrap("failed to describe EKS cluster", cluster.error());
  in.eks = std::move(cluster->cluster);
  in.nodegroups = std::move(cluster->nodegroups);

  auto network = describeEKSNetwork(ctx, inv, in.eks);
  // The wrapper said the same already: the doubled prefix is what operators see and match.
  if (!network) return base::wrap("failed to describe EKS network resources", network.error());

  std::vector<std::string> vpcIDs;
  for (const auto& vpc : network->vpcs) vpcIDs.push_back(vpc.VpcId);
  auto routeTables = describeAllRouteTables(ctx, inv.aws, vpcIDs);
  if (!routeTables)
    return base::wrap("failed to describe route table resources", routeTables.error());

  auto images = describeSortedQVEXImages(ctx, inv);
  if (!images) return base::wrap("failed to describe the QVEX images sorted list", images.error());
  auto snapshots = describeQVEXSnapshots(ctx, inv);
  if (!snapshots) return base::wrap("failed to describe QVEX snapshots", snapshots.error());
  auto iam = getNSurgeIAM(ctx, inv, in.eks);
  if (!iam) return base::wrap("failed to verify nsurge's IAM resources", iam.error());

  auto probe = clusterEndpointReachabilityCheck(ctx, inv, in.eks);
  if (!probe.err) {
    auto cnis = identifyCNI(ctx, inv);
    // Nearly the wrapper's words again ("CNI(s)" with and without "the"): kept verbatim.
    if (!cnis) return base::wrap("failed to identify the CNI(s)", cnis.error());
    in.cnis = std::move(*cnis);
  }
  // A failed probe only means the API server cannot be used from here: the report says so, and
  // the error itself is of no further use.

  in.vpc = std::move(network->vpcs);
  in.dhcp = std::move(network->dhcpOpts);
  in.subnets = std::move(network->subnets);
  in.subnetIGWs = std::move(network->subnetIGWs);
  in.subnetNATs = std::move(network->subnetNATs);
  in.secgroups = std::move(network->secgroups);
  in.roles = std::move(iam->roles);
  in.instanceProfiles = std::move(iam->instanceProfiles);
  in.routeTables = std::move(*routeTables);
  in.amis = std::move(*images);
  in.snapshots = std::move(*snapshots);
  in.connStatus = probe.connStatus;
  in.sshKeyName = inv.opts.mgmtServer.sshKeyPairName;
  in.terminationProtection = inv.opts.mgmtServer.terminationProtection;
  in.isStandaloneFlow = isStandaloneFlow;

  Assessment assessment = assessCriteria(in, currentAssessSettings(inv));
  if (auto r = executePrecheckTmpls(inv, assessment.report, assessment.module); !r) {
    return base::wrap("failed to execute precheck's template", r.error());
  }
  return {};
}

base::Result<void> executePrecheckTmpls(const Invocation& inv,
                                        const tmpl::PreCheckParams& precheckParams,
                                        const tmpl::QVEXModuleParams& moduleParams) {
  if (auto r = tmpl::PrintPrecheck(precheckParams); !r) return r.error();
  if (auto r = writeQVEXModuleFile(inv, moduleParams); !r) return r.error();
  return {};
}

}  // namespace qvex::cmd
