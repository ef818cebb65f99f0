#include "product/resources.h"

#include <gtest/gtest.h>

namespace qvex::product {
namespace {

TEST(NSurgeIAMName, ClusterThenKind) {
  EXPECT_EQ(nsurgeIAMName("prod", kControllerKind), "prod-qvex-controller");
  EXPECT_EQ(nsurgeIAMName("prod", kWorkerKind), "prod-qvex-worker");
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(nsurgeIAMNames("prod"),
            (Names{{"controller", "prod-qvex-controller"}, {"worker", "prod-qvex-worker"}}));
}

}  // namespace
}  // namespace qvex::product
