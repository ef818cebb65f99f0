#include "terraform/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qvex::terraform {
namespace {

// Destroy keeps a cluster's directory while any state in it lists a resource: a wrong "nothing"
// loses the only record of what exists, a wrong "something" only keeps a directory.
TEST(StateListsResources, OnlyAResourceWithAnInstanceCounts) {
  struct Case {
    const char* name;
    const char* state;  // nullptr: no state file
    bool lists;
  };
  const std::vector<Case> cases = {
      {"no state file", nullptr, false},
      {"empty file (a Terraform killed while writing)", "", false},
      {"not JSON", "{\"resources\": [", false},
      {"destroyed: no resources", R"({"version": 4, "resources": []})", false},
      {"a resource whose instances are gone",
       R"({"version": 4, "resources": [{"type": "terraform_data", "instances": []}]})", false},
      {"resources of the wrong type", R"({"version": 4, "resources": {}})", false},
      {"one instance",
       R"({"version": 4, "resources": [{"type": "terraform_data", "instances": []},
           {"type": "aws_instance", "instances": [{"attributes": {"id": "i-1"}}]}]})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("qvex-state");
    if (c.state != nullptr) dir.write("terraform.tfstate", c.state);
    EXPECT_EQ(StateListsResources(dir.path()), c.lists);
  }
}

}  // namespace
}  // namespace qvex::terraform
