// What the product's resources in an AWS account are called: the machine images by kind with the
// name patterns that find them, the snapshot kinds, the N-Surge IAM objects of a cluster, and the
// lengths AWS allows those names.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qvex::product {

// The kinds of image, in the order they are looked up.
inline constexpr const char* kMgmtServerImages = "mgmtServer";
inline constexpr const char* kControllerImages = "controller";
inline constexpr const char* kWorkerImages = "worker";

// The snapshot kinds: the Ubuntu base snapshot and the Kubernetes one.
inline constexpr const char* kUbuntuSnapshot = "ubuntu";
inline constexpr const char* kK8sSnapshot = "k8s";

// The kinds of N-Surge IAM object; each kind has one role and one instance profile.
inline constexpr const char* kControllerKind = "controller";
inline constexpr const char* kWorkerKind = "worker";

// The EKS authentication modes the program tells apart: CONFIG_MAP (aws-auth only, and what a
// cluster without a mode has) and API (access entries only); API_AND_CONFIG_MAP reads both, and
// the program keeps using aws-auth there.
inline constexpr const char* kConfigMapAuthMode = "CONFIG_MAP";
inline constexpr const char* kAPIAuthMode = "API";

// The EKS access entries that let the N-Surge roles into a cluster whose authentication mode is
// API: a cluster administrator (not a node identity, so STANDARD), with no Kubernetes groups (EKS
// refuses system: groups on entries). Each entry carries the tag kAccessEntryTag with the
// cluster's name as its value, by which destroy tells the program's entries from the operator's.
inline constexpr const char* kAccessEntryType = "STANDARD";
inline constexpr const char* kAccessEntryUsername = "admin";
inline constexpr const char* kClusterAdminPolicyArn =
    "arn:aws:eks::aws:cluster-access-policy/AmazonEKSClusterAdminPolicy";
inline constexpr const char* kAccessEntryTag = "qvex-setup:cluster";

// Image kind -> the EC2 name patterns (with * wildcards) of its images, in lookup order.
using ImageNamePatterns = std::vector<std::pair<std::string, std::vector<std::string>>>;
const ImageNamePatterns& qvexImageNamePatterns();

// The name of the cluster's N-Surge role and instance profile of kind: "<cluster>-qvex-<kind>".
std::string nsurgeIAMName(const std::string& clusterName, const std::string& kind);

// Kind -> name of the cluster's N-Surge IAM objects, controller first.
std::vector<std::pair<std::string, std::string>> nsurgeIAMNames(const std::string& clusterName);

// The longest names AWS takes, in characters (ASCII: AWS takes no other in these names).
inline constexpr std::size_t kMaxEKSClusterName = 100;
inline constexpr std::size_t kMaxIAMRoleName = 64;

// Whether AWS can take clusterName as an EKS cluster's name and the N-Surge roles' names derived
// from it; the error names the first limit that fails (EKS's, then the roles'). The instance
// profiles carry the roles' names and take up to 128 characters, so the roles' limit covers them.
base::Result<void> validateClusterNameForAWS(const std::string& clusterName);

}  // namespace qvex::product
