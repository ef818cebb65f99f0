#include "product/resources.h"

#include <gtest/gtest.h>

#include <string>

namespace qvex::product {
namespace {

TEST(NSurgeIAMName, ClusterThenKind) {
  EXPECT_EQ(nsurgeIAMName("prod", kControllerKind), "prod-qvex-controller");
  EXPECT_EQ(nsurgeIAMName("prod", kWorkerKind), "prod-qvex-worker");
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(nsurgeIAMNames("prod"),
            (Names{{"controller", "prod-qvex-controller"}, {"worker", "prod-qvex-worker"}}));
}

TEST(ValidateClusterNameForAWS, RefusesTheFirstLimitTheNameBreaks) {
  struct Case {
    std::string name, want;  // want: "" for a name AWS takes
  };
  const std::string n48(48, 'n'), n49(49, 'n'), n100(100, 'n'), n101(101, 'n');
  const Case cases[] = {
      {"stack1", ""},
      {n48, ""},
      {n49, "cluster name \"" + n49 + "\" is too long: the IAM role \"" + n49 +
                "-qvex-controller\" derived from it would have 65 characters, IAM allows at most "
                "64"},
      // Within EKS's limit, still too long for the roles.
      {n100, "cluster name \"" + n100 + "\" is too long: the IAM role \"" + n100 +
                 "-qvex-controller\" derived from it would have 116 characters, IAM allows at "
                 "most 64"},
      {n101,
       "cluster name \"" + n101 + "\" is too long: it has 101 characters, EKS allows at most 100"},
  };
  for (const Case& c : cases) {
    auto r = validateClusterNameForAWS(c.name);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qvex::product
