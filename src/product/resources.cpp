// What the product's resources in an AWS account are called.
#include "product/resources.h"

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

}  // namespace qvex::product
