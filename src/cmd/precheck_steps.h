// The steps of the precheck, and the lookup wrappers that apply-iam and create-standalone share.
#pragma once

#include <vector>

#include "aws/eks_inventory.h"
#include "aws/qvex_resources.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/invocation.h"
#include "k8s/rest.h"
#include "render/modules.h"
#include "render/precheck_report.h"

namespace qvex::cmd {

// Each wrapper runs one lookup under its own --http-timeout deadline, derived from ctx and
// released when it returns, and adds one message on failure. The callbacks are handed to the
// lookup (see aws::ClusterFound and aws::VpcsFound).
base::Result<aws::EKSClusterInventory> describeEKSCluster(const base::Context& ctx,
                                                          const Invocation& inv,
                                                          const aws::ClusterFound& onCluster = {});
base::Result<aws::EKSNetworkInventory> describeEKSNetwork(const base::Context& ctx,
                                                          const Invocation& inv,
                                                          const aws::Cluster& eks,
                                                          const aws::VpcsFound& onVpcs = {});
// The product images in two halves, so that the lookups can run early while the sort, which
// prints and logs unreadable dates, happens where the precheck reads them: the unsorted answers
// of every kind, then the kinds sorted newest first (or the lookups' joined failures).
std::vector<base::Result<aws::DescribeImagesOutput>> lookUpQVEXImages(const base::Context& ctx,
                                                                      const Invocation& inv);
base::Result<aws::QVEXImages> sortQVEXImages(
    const Invocation& inv, std::vector<base::Result<aws::DescribeImagesOutput>> answers);
base::Result<aws::QVEXSnapshots> describeQVEXSnapshots(const base::Context& ctx,
                                                       const Invocation& inv);
base::Result<aws::NSurgeIAM> getNSurgeIAM(const base::Context& ctx, const Invocation& inv,
                                          const aws::Cluster& eks);
// Needs the Kubernetes client: an error for a command that started without one.
base::Result<std::vector<k8s::Object>> identifyCNI(const base::Context& ctx, const Invocation& inv);

// Every route table of the VPCs vpcIDs: the pages followed until one carries no NextToken.
base::Result<std::vector<aws::RouteTable>> describeAllRouteTables(
    const base::Context& ctx, const aws::Client& session, const std::vector<std::string>& vpcIDs);

// Inspects the cluster and its surroundings, judges them, prints the report and writes the
// product module file when it is due. Any failed lookup ends it before the report. The lookups
// run at once as far as their answers allow, and are read back in a fixed order of steps, so the
// report, the side effects and the error are those of the steps made one after another.
// The standalone flow first refreshes the kubeconfig and rebuilds the Kubernetes client from it.
base::Result<void> runPrecheck(const base::Context& ctx, Invocation& inv, bool isStandaloneFlow);

// Prints the report (and its JSON form where --report-json says), then writes the product module
// file under its write policy.
base::Result<void> executePrecheckTmpls(const base::Context& ctx, const Invocation& inv,
                                        const render::PreCheckParams& precheckParams,
                                        const render::QVEXModuleParams& moduleParams);

}  // namespace qvex::cmd
