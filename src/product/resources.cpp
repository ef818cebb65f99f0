// What the product's resources in an AWS account are called.
#include "product/resources.h"

namespace qvex::product {

const ImageNamePatterns& QVEXImageNamePatterns() {
  static const ImageNamePatterns patterns = {
      {kMgmtServerImages, {"Corvane-Management-Server-*"}},
      {kControllerImages, {"nsurge-controller-*", "*-controller-nsurge-*"}},
      {kWorkerImages, {"nsurge-worker-*", "*-worker-nsurge-*"}},
  };
  return patterns;
}

std::string NSurgeIAMName(const std::string& clusterName, const std::string& kind) {
  return clusterName + "-qvex-" + kind;
}

std::vector<std::pair<std::string, std::string>> NSurgeIAMNames(const std::string& clusterName) {
  return {{kControllerKind, NSurgeIAMName(clusterName, kControllerKind)},
          {kWorkerKind, NSurgeIAMName(clusterName, kWorkerKind)}};
}

}  // namespace qvex::product
