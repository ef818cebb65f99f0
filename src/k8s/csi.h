// The takeover of the EBS CSI node plugin: ebs-csi-node leaves the Q-Vex compute nodes, a Corvane
// copy rebuilt from it on every run serves them.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "k8s/client.h"
#include "k8s/rest.h"
#include "product/cluster_names.h"

namespace qvex::k8s {

inline constexpr const char* kCSINamespace = product::kSystemNamespace;
using product::kAWSCSIName;
using product::kCrvCSIName;

// Replaces the required node affinity of ebs-csi-node by NotIn q-compute, creates or rewrites
// crv-ebs-csi-node from it (In q-compute, image csiImage) and waits until both are ready.
// Returns ebs-csi-node as fetched before the wait and the Corvane DaemonSet as written.
base::Result<std::vector<Object>> UpdateCSIConfiguration(const base::Context& ctx,
                                                         const Client& client,
                                                         const std::string& csiImage);

// Steps of the takeover, exposed for tests.
base::Result<void> updateAWSCSIAffinity(const base::Context& ctx, const Client& client);
base::Result<Object> createOrUpdateCrvCSI(const base::Context& ctx, const Client& client,
                                          const Object& awsCSI, const std::string& csiImage);

}  // namespace qvex::k8s
