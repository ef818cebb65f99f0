// Whether the kubeconfig's current context reaches the cluster a run works on. EKS makes names
// unique only per account and region, and a kubeconfig's current context may be any cluster's:
// before a step talks to the cluster, the context must be shown to be the run's.
#pragma once

#include <string>

#include "aws/eks_inventory.h"
#include "k8s/kubeconfig.h"

namespace qvex::install {

struct KubeTarget {
  enum class Verdict {
    Same,     // the context reaches the run's cluster
    Other,    // it positively names another cluster: message is the refusal
    Unnamed,  // nothing in it tells which cluster it reaches: message is the warning
  };
  Verdict verdict = Verdict::Unnamed;
  std::string message;
};

// Judges the context of config for cluster clusterName in region, whose DescribeCluster answer
// (null, or a failure, when EKS gave none) holds its endpoint. The server URL decides where it is
// an EKS endpoint or the cluster's own; otherwise (a tunnel or proxy) the credential plugin's
// arguments (--cluster-name, -i/--cluster-id, --region, or AWS_REGION in its environment) do.
// Nothing is contacted.
KubeTarget judgeKubeTarget(const k8s::RestConfig& config, const std::string& clusterName,
                           const std::string& region, const aws::ClusterAnswer* answer);

}  // namespace qvex::install
