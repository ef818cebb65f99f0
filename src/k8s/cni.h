// CNI discovery and the takeover of the AWS VPC CNI: the stock DaemonSet leaves the Q-Vex compute
// nodes, a Corvane copy of it runs there.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "k8s/client.h"
#include "k8s/rest.h"
#include "product/cluster_names.h"

namespace qvex::k8s {

using product::kAWSCNIName;
using product::kCrvCNIName;
using product::kNodegroupLabel;
using product::kQComputeNodegroup;

// The CNI DaemonSets of the cluster, as full objects: the AWS VPC CNI ones (label
// app.kubernetes.io/name=aws-node), then the Corvane ones (app.kubernetes.io/name=crv-aws-node),
// then Calico (k8s-app=calico-node), each group in the server's order.
base::Result<std::vector<Object>> IdentifyCNI(const base::Context& ctx, const Client& client);

// Takes the compute nodes away from every aws-node DaemonSet (NotIn q-compute), points the
// existing crv-aws-node at them (In q-compute) with the given images, or creates crv-aws-node from
// aws-node, then waits until aws-node is ready again. Returns the objects the server returned for
// each update, then the created DaemonSet. Failed updates are collected, not fatal.
base::Result<std::vector<Object>> UpdateCNIConfiguration(const base::Context& ctx,
                                                         const Client& client,
                                                         const std::string& cniImage,
                                                         const std::string& cniInitImage);

// Deletes a DaemonSet; a missing one gives an error that IsNotFoundErr accepts.
base::Result<void> RemoveDaemonSet(const base::Context& ctx, const Client& client,
                                   const std::string& ns, const std::string& name);

// Steps of the takeover, exposed for tests.

// A copy of cni whose required node affinity holds the nodegroup requirement with operator in
// every node-selector term: in each, an expression for that key with the value q-compute is
// replaced, else the requirement is appended (without terms, it makes up the only one). cni is
// left unchanged.
Object configureCNINodegroupAffinity(const Object& cni, const std::string& op);

// Sets AWS_VPC_K8S_CNI_CUSTOM_NETWORK_CFG on the first container named aws-node.
void updateCNICustomNetworkConfig(Object& cniDS, bool isAWSVPCK8SCNICustomNetworkConfigEnabled);

// Sets envKey to "true" or "false" in the pod template's container containerIdx: the first
// variable of that name keeps its place (and any value source), else one is appended.
void addOrUpdateContainerEnvInDaemonSet(Object& ds, std::size_t containerIdx,
                                        const std::string& envKey, bool envVal);

// The crv-aws-node DaemonSet derived from the listed aws-node, before it is created.
Object crvCNIFromAWSCNI(const Object& awsCNI, const std::string& cniImage,
                        const std::string& cniInitImage);

// Creates crv-aws-node from awsCNI in awsCNI's namespace; returns the created object.
base::Result<Object> createCrvCNIFromAWSCNI(const base::Context& ctx, const Client& client,
                                            const Object& awsCNI, const std::string& cniImage,
                                            const std::string& cniInitImage);

}  // namespace qvex::k8s
