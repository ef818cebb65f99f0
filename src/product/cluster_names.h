// The names the product uses inside a cluster and for its one environment: the DaemonSets it takes
// over or adds, the namespaces they live in, the node label that marks the Q-Vex compute nodes.
#pragma once

#include <map>
#include <string>

namespace qvex::product {

// The namespace of the AWS VPC CNI, the EBS CSI node plugin, their Corvane copies and aws-auth.
inline constexpr const char* kSystemNamespace = "kube-system";
// The namespace of the Q-Vex autoscaler.
inline constexpr const char* kQKarpenterNamespace = "crvkarpenter";
inline constexpr const char* kAuthConfigMap = "aws-auth";

// Node label whose value q-compute marks the Q-Vex compute nodes.
inline constexpr const char* kNodegroupLabel = "eks.amazonaws.com/nodegroup";
inline constexpr const char* kQComputeNodegroup = "q-compute";

inline constexpr const char* kAWSCNIName = "aws-node";
inline constexpr const char* kCrvCNIName = "crv-aws-node";
inline constexpr const char* kAWSCSIName = "ebs-csi-node";
inline constexpr const char* kCrvCSIName = "crv-ebs-csi-node";

// Labels of the Corvane CNI DaemonSet, on its objects and in its selector.
inline const std::map<std::string, std::string> templateSelectorCrvCNI = {
    {"app.kubernetes.io/instance", "crv-aws-vpc-cni"},
    {"app.kubernetes.io/name", kCrvCNIName},
    {"k8s-app", kCrvCNIName},
};

// The one environment configuration profile there is.
inline constexpr const char* kK8sEnvironment = "k8s";

}  // namespace qvex::product
