// The steps of the precheck and the wrappers of its own lookups.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "aws/eks_inventory.h"
#include "aws/qvex_resources.h"
#include "base/context.h"
#include "base/error.h"
#include "install/cluster_access.h"
#include "install/lookups.h"
#include "install/module_files.h"
#include "k8s/rest.h"
#include "precheck/assess.h"
#include "render/modules.h"
#include "render/precheck_report.h"

namespace qvex::precheck {

// What the precheck reads besides the cluster and its lookups: the assessment's settings,
// --ssh-key-pair-name, --termination-protection and --report-json.
struct PrecheckSettings {
  AssessSettings assess;
  const std::string& sshKeyPairName;
  bool terminationProtection = true;
  const std::string& reportJSON;
};

// Each wrapper runs one lookup under its own --http-timeout deadline (LookupDeadline), and adds
// one message on failure. The callbacks are handed to the lookup (see aws::VpcsFound).
base::Result<aws::EKSNetworkInventory> describeEKSNetwork(const base::Context& ctx,
                                                          const install::LookupScope& scope,
                                                          const aws::Cluster& eks,
                                                          const aws::VpcsFound& onVpcs = {});
// The product images in two halves, so that the lookups can run early while the sort, which
// prints and logs unreadable dates, happens where the precheck reads them: the unsorted answers
// of every kind, then the kinds sorted newest first (or the lookups' joined failures).
std::vector<base::Result<aws::DescribeImagesOutput>> lookUpQVEXImages(
    const base::Context& ctx, const install::LookupScope& scope);
base::Result<aws::QVEXImages> sortQVEXImages(
    const install::LookupScope& scope,
    std::vector<base::Result<aws::DescribeImagesOutput>> answers);
base::Result<aws::QVEXSnapshots> describeQVEXSnapshots(const base::Context& ctx,
                                                       const install::LookupScope& scope);

// Every route table of the VPCs vpcIDs: the pages followed until one carries no NextToken.
base::Result<std::vector<aws::RouteTable>> describeAllRouteTables(
    const base::Context& ctx, const aws::Client& session, const std::vector<std::string>& vpcIDs);

// Inspects the cluster and its surroundings, judges them, prints the report and writes the
// product module file when it is due. Any failed lookup ends it before the report. The lookups
// run at once as far as their answers allow, and are read back in a fixed order of steps, so the
// report, the side effects and the error are those of the steps made one after another.
// The standalone flow first refreshes the kubeconfig and replaces the cluster's Kubernetes client
// with one built from it.
base::Result<void> runPrecheck(const base::Context& ctx, const install::ClusterAccess& cluster,
                               const PrecheckSettings& settings, const install::ModuleFiles& files,
                               bool isStandaloneFlow);
// Prints the report (and its JSON form where --report-json says), then writes the product module
// file under its write policy.
base::Result<void> executePrecheckTmpls(const base::Context& ctx, const PrecheckSettings& settings,
                                        const install::ModuleFiles& files,
                                        const render::PreCheckParams& precheckParams,
                                        const render::QVEXModuleParams& moduleParams);

}  // namespace qvex::precheck
