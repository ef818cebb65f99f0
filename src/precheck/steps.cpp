// The precheck's steps in their fixed order, and the deadline wrappers of its own lookups.
#include "precheck/steps.h"

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/eks_inventory.h"
#include "aws/session.h"
#include "base/files.h"
#include "base/io.h"
#include "base/lookups.h"
#include "base/status.h"
#include "base/strings.h"
#include "install/eksconfig.h"
#include "install/kubeconfig_refresh.h"
#include "install/module_files.h"
#include "k8s/cni.h"
#include "precheck/assess.h"
#include "precheck/endpoint_probe.h"
#include "precheck/image_sort.h"
#include "product/resources.h"

namespace qvex::precheck {

namespace {

template <typename T>
base::Result<T> wrapped(const char* context, base::Result<T> result) {
  if (!result) return base::wrap(context, result.error());
  return result;
}

}  // namespace

base::Result<aws::EKSNetworkInventory> describeEKSNetwork(const base::Context& ctx,
                                                          const install::LookupScope& scope,
                                                          const aws::Cluster& eks,
                                                          const aws::VpcsFound& onVpcs) {
  install::LookupDeadline d(ctx, scope);
  // Kept text, see docs/kept-texts.md.
  return wrapped("failed to describe EKS network resources",
                 aws::DescribeEKSNetwork(d.ctx(), scope.aws, eks, onVpcs));
}

std::vector<base::Result<aws::DescribeImagesOutput>> lookUpQVEXImages(
    const base::Context& ctx, const install::LookupScope& scope) {
  install::LookupDeadline d(ctx, scope);
  return aws::DescribeQVEXImagesByKind(d.ctx(), scope.aws, product::qvexImageNamePatterns());
}

base::Result<aws::QVEXImages> sortQVEXImages(
    const install::LookupScope& scope,
    std::vector<base::Result<aws::DescribeImagesOutput>> answers) {
  std::vector<UnreadableDate> met;
  auto newestFirst = [&met](const aws::Image& x, const aws::Image& y) {
    return sortByCreationDate(x, y, met);
  };
  auto sorted =
      aws::SortQVEXImages(product::qvexImageNamePatterns(), std::move(answers), newestFirst);
  reportUnreadableDates(scope.logger, met);
  // Kept text, see docs/kept-texts.md.
  return wrapped("failed to describe qvex images", std::move(sorted));
}

base::Result<aws::QVEXSnapshots> describeQVEXSnapshots(const base::Context& ctx,
                                                       const install::LookupScope& scope) {
  install::LookupDeadline d(ctx, scope);
  // The session's check found these IDs in the release manifest for the session's region.
  const aws::NamedByKind snapshotIDs = {{product::kUbuntuSnapshot, scope.aws.UbuntuSnapshotID},
                                        {product::kK8sSnapshot, scope.aws.K8sSnapshotID}};
  // Kept text, see docs/kept-texts.md.
  return wrapped("failed to sorted list qvex images",
                 aws::DescribeSortedQVEXSnapshots(d.ctx(), scope.aws, snapshotIDs));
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

namespace {

// The answers of the lookups that need the cluster, filled in when DescribeCluster answered (and
// the route tables when DescribeVpcs did), before the lookup that found it returns.
struct ClusterLookups {
  base::Future<aws::EKSNetworkInventory> network;
  std::optional<base::Future<std::vector<aws::RouteTable>>> routeTables;
  base::Future<std::vector<base::Result<aws::DescribeImagesOutput>>> images;
  base::Future<aws::QVEXSnapshots> snapshots;
  base::Future<aws::NSurgeIAM> iam;
  base::Future<std::vector<k8s::Object>> cnis;  // empty when the probe failed
  base::Future<base::Partial<bool>> probe;
  // On API clusters only: the principal ARNs of the cluster's access entries.
  std::optional<base::Future<std::vector<std::string>>> accessEntries;
};

// Tells the CNI lookup whether the steps before it all succeeded, once that is known; false
// when the run ends before, so that a lookup waiting for it is never left waiting.
class StepsReached {
 public:
  StepsReached() : answer_(promise_.get_future().share()) {}
  ~StepsReached() { set(false); }
  StepsReached(const StepsReached&) = delete;
  StepsReached& operator=(const StepsReached&) = delete;

  void set(bool reached) {
    if (!set_) promise_.set_value(reached);
    set_ = true;
  }
  const std::shared_future<bool>& answer() const { return answer_; }

 private:
  std::promise<bool> promise_;
  std::shared_future<bool> answer_;
  bool set_ = false;
};

// The probe's answer; a probe task that could not run counts as a probe that got no answer.
base::Partial<bool> probeAnswer(const base::Future<base::Partial<bool>>& probe) {
  const auto& answer = probe.get();
  if (!answer) return {.value = true, .error = answer.error()};
  return *answer;
}

// Starts every lookup that needs only the cluster (and the route tables once the VPCs are known)
// into out; each keeps its own --http-timeout deadline from here.
void startClusterLookups(base::TaskGroup& tasks, const install::LookupScope& scope,
                         const aws::Cluster& eks, const std::shared_future<bool>& cniReached,
                         ClusterLookups& out) {
  const base::Context& c = tasks.ctx();
  // The tasks take copies of the cluster: eks belongs to the cluster lookup, which goes on (with
  // the node groups) while they run.
  out.network = tasks.run<aws::EKSNetworkInventory>([&tasks, &scope, &out, c, eks] {
    return describeEKSNetwork(
        c, scope, eks, [&tasks, &scope, &out](const std::vector<aws::Vpc>& vpcs) {
          std::vector<std::string> vpcIDs;
          for (const auto& vpc : vpcs) vpcIDs.push_back(vpc.VpcId);
          // Without a deadline of their own, as ever: a VPC may have many pages.
          out.routeTables = tasks.run<std::vector<aws::RouteTable>>([&tasks, &scope, vpcIDs] {
            return describeAllRouteTables(tasks.ctx(), scope.aws, vpcIDs);
          });
        });
  });
  out.images = tasks.run<std::vector<base::Result<aws::DescribeImagesOutput>>>(
      [&scope, c] { return lookUpQVEXImages(c, scope); });
  out.snapshots =
      tasks.run<aws::QVEXSnapshots>([&scope, c] { return describeQVEXSnapshots(c, scope); });
  out.iam =
      tasks.run<aws::NSurgeIAM>([&scope, c, eks] { return install::getNSurgeIAM(c, scope, eks); });
  // On API clusters eksconfig lets the roles in by access entries: which exist already is one
  // more lookup beside the others, which do not wait for it.
  if (install::usesAccessEntriesOnly(eks.AccessConfig.AuthenticationMode)) {
    out.accessEntries = tasks.run<std::vector<std::string>>([&scope, c] {
      install::LookupDeadline d(c, scope);
      return aws::ListAccessEntries(d.ctx(), scope.aws, scope.clusterName);
    });
  }
  out.probe = tasks.run<base::Partial<bool>>([&scope, c, eks] {
    return clusterEndpointReachabilityCheck(
        c, eks, scope.clusterName, install::sessionTokenSource(scope.aws), scope.httpTimeout);
  });

  // An exec credential plugin may write to the terminal: it must not run before the steps ahead
  // of the CNI lookup are known to have succeeded, or its lines could appear in a run that the
  // steps made one after another would have ended before.
  const bool mayPrint = scope.kube != nullptr && scope.kube->config.exec.has_value();
  out.cnis = tasks.run<std::vector<k8s::Object>>(
      [&scope, c, mayPrint, cniReached,
       probe = out.probe]() -> base::Result<std::vector<k8s::Object>> {
        if (probeAnswer(probe).error) return std::vector<k8s::Object>{};
        if (mayPrint && !cniReached.get()) return base::ErrCanceled;
        return install::identifyCNI(c, scope);
      });
}

// Looks up everything the assessment needs. The error, and the side effects before it, are those
// of the steps made one after another: cluster, network, route tables, images, snapshots, IAM,
// endpoint probe, CNIs.
base::Result<AssessInputs> lookUpEnvironment(const base::Context& ctx,
                                             const install::LookupScope& scope) {
  // Declared before the tasks, which write into them until the group has joined them.
  ClusterLookups started;
  base::TaskGroup tasks(ctx);
  // After the tasks: its end answers a CNI lookup still waiting, before the group joins it.
  StepsReached cniReached;

  AssessInputs in;
  auto cluster = install::describeEKSCluster(tasks.ctx(), scope, [&](const aws::Cluster& eks) {
    startClusterLookups(tasks, scope, eks, cniReached.answer(), started);
  });
  // Kept text, see docs/kept-texts.md.
  if (!cluster) return base::wrap("failed to describe EKS cluster", cluster.error());
  in.eks = std::move(cluster->cluster);
  in.nodegroups = std::move(cluster->nodegroups);

  auto network = started.network.get();
  // Kept text, see docs/kept-texts.md.
  if (!network) return base::wrap("failed to describe EKS network resources", network.error());

  auto routeTables = started.routeTables->get();
  if (!routeTables)
    return base::wrap("failed to describe route table resources", routeTables.error());

  auto imageAnswers = started.images.get();
  // Kept text, see docs/kept-texts.md.
  auto images = imageAnswers ? sortQVEXImages(scope, *std::move(imageAnswers))
                             : base::wrap("failed to describe qvex images", imageAnswers.error());
  if (!images) return base::wrap("failed to describe the QVEX images sorted list", images.error());
  auto snapshots = started.snapshots.get();
  if (!snapshots) return base::wrap("failed to describe QVEX snapshots", snapshots.error());
  auto iam = started.iam.get();
  if (!iam) return base::wrap("failed to verify nsurge's IAM resources", iam.error());

  cniReached.set(true);
  const base::Partial<bool> probe = probeAnswer(started.probe);
  if (!probe.error) {
    auto cnis = started.cnis.get();
    // Kept text, see docs/kept-texts.md.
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
  in.connStatus = probe.value;
  // Not a step of its own: a failed listing is a warning of the report, not the end of the run.
  if (started.accessEntries) in.accessEntries = started.accessEntries->get();
  return in;
}

}  // namespace

base::Result<void> runPrecheck(const base::Context& ctx, const install::ClusterAccess& cluster,
                               const PrecheckSettings& settings, const install::ModuleFiles& files,
                               bool isStandaloneFlow) {
  if (isStandaloneFlow) {
    base::print("Updating EKS token...\n");
    auto kube = install::refreshKubeconfigAndClient(ctx, cluster.kubeconfigRefresh());
    if (!kube) {
      // Embedded as text: the refresh's own errors are not meant to be recognised above here.
      return base::embed("failed to update EKS token in kube config", kube.error());
    }
    cluster.kube = std::move(*kube);
  }
  // The assessment reads the cluster through the kubeconfig too: a context of another cluster is
  // refused before any lookup, and one that cannot be told apart is said so once. Where the
  // start-up could not describe the cluster, the assessment ends at that failure before any
  // Kubernetes call, and the context is not judged.
  const bool described = cluster.clusterAnswer == nullptr || cluster.clusterAnswer->has_value();
  if (const k8s::Client* kube = cluster.currentKube(); kube != nullptr && described) {
    if (auto checked = install::kubeClient(kube); !checked) return checked.error();
  }
  base::print(fmt::format("Assessing environment of '{}' ({})...\n", cluster.clusterName,
                          cluster.aws.Region));

  std::optional<base::StatusWait> status(std::in_place,
                                         "looking up the cluster, its network and the Q-Vex "
                                         "resources");
  auto in = lookUpEnvironment(ctx, install::lookupScope(cluster));
  status.reset();
  if (!in) return in.error();
  in->sshKeyName = settings.sshKeyPairName;
  in->terminationProtection = settings.terminationProtection;
  in->isStandaloneFlow = isStandaloneFlow;

  Assessment assessment = assessCriteria(*in, settings.assess);
  if (auto r = executePrecheckTmpls(ctx, settings, files, assessment.report, assessment.module);
      !r) {
    return base::wrap("failed to execute precheck's template", r.error());
  }
  return {};
}

base::Result<void> executePrecheckTmpls(const base::Context& ctx, const PrecheckSettings& settings,
                                        const install::ModuleFiles& files,
                                        const render::PreCheckParams& precheckParams,
                                        const render::QVEXModuleParams& moduleParams) {
  if (auto r = render::printPrecheck(precheckParams); !r) return r.error();
  // Whenever the report was printed, the JSON document goes out too (also when main.tf then
  // fails), and the outcome of main.tf stays what it would be without it.
  base::Result<void> json;
  if (const std::string& path = settings.reportJSON; !path.empty()) {
    // A pipe or terminal named as the target gets the report; only files are replaced.
    json = base::writeFileOrInto(ctx, path, render::renderPrecheckJSON(precheckParams),
                                 {.keepExistingMode = true});
    if (!json)
      json = base::wrap("failed to write the JSON report to " + base::quote(path), json.error());
  }
  auto module = install::writeQVEXModuleFile(ctx, files, moduleParams, settings.sshKeyPairName);
  if (!module && !json) return base::join({module.error(), json.error()});
  if (!module) return module.error();
  return json;
}

}  // namespace qvex::precheck
