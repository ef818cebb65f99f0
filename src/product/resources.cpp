// What the product's resources in an AWS account are called.
#include "product/resources.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace qvex::product {

// Holds the image name patterns per kind in a table built on the first call, and joins cluster
// name and kind into IAM names, without calling AWS.
const ImageNamePatterns& qvexImageNamePatterns() {
  static const ImageNamePatterns patterns = {
      {kMgmtServerImages, {"Corvane-Management-Server-*"}},
      {kControllerImages, {"nsurge-controller-*", "*-controller-nsurge-*"}},
      {kWorkerImages, {"nsurge-worker-*", "*-worker-nsurge-*"}},
  };
  return patterns;
}

// For cluster "demo" and kind "worker" this gives "demo-qvex-worker"; the parts are joined
// unchecked.
std::string nsurgeIAMName(const std::string& clusterName, const std::string& kind) {
  return clusterName + "-qvex-" + kind;
}

std::vector<std::pair<std::string, std::string>> nsurgeIAMNames(const std::string& clusterName) {
  return {{kControllerKind, nsurgeIAMName(clusterName, kControllerKind)},
          {kWorkerKind, nsurgeIAMName(clusterName, kWorkerKind)}};
}

base::Result<void> validateClusterNameForAWS(const std::string& clusterName) {
  if (std::size_t n = clusterName.size(); n > kMaxEKSClusterName) {
    return base::Error(
        fmt::format("cluster name {} is too long: it has {} characters, EKS allows at most {}",
                    base::quote(clusterName), n, kMaxEKSClusterName));
  }
  for (const auto& [kind, role] : nsurgeIAMNames(clusterName)) {
    if (std::size_t n = role.size(); n > kMaxIAMRoleName) {
      return base::Error(fmt::format(
          "cluster name {} is too long: the IAM role {} derived from it would have {} characters, "
          "IAM allows at most {}",
          base::quote(clusterName), base::quote(role), n, kMaxIAMRoleName));
    }
  }
  return {};
}

}  // namespace qvex::product
