/*
 * Feeds Terraform plan JSON to ResourceDrift and PendingChanges and checks the address and action
 * pairs they return. One test runs both functions over a recorded plan, where the drift must not
 * show up as pending work. The other writes small documents inline to pin the action names and
 * which documents are errors.
 */
#include "terraform/drift.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/source_dir.h"

namespace qvex::terraform {
namespace {

// A file that can't be opened gives an empty string and no error, so the caller asserts that the
// text isn't empty before parsing it.
std::string recorded(const std::string& name) {
  std::ifstream in(::qvex::testing::SourceDir() + "/tests/data/terraform/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Drift, ARefreshOnlyPlanListsWhatChangedOutsideTerraformAndNothingPending) {
  const std::string plan = recorded("refresh_only_plan.json");
  ASSERT_FALSE(plan.empty());
  auto drift = ResourceDrift(plan);
  ASSERT_TRUE(drift) << drift.error().message();
  // The data source's re-read is no drift; the server's changed tag and the deleted group are.
  const std::vector<ResourceChange> want = {
      {"module.qvex.aws_instance.mgmt_server", "update"},
      {"module.qvex.aws_security_group.server", "delete"},
  };
  EXPECT_EQ(*drift, want);
  auto pending = PendingChanges(plan);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(pending->empty());  // no-op only
}

TEST(Drift, PendingChangesNameTheirActionAndBadDocumentsAreErrors) {
  // Both orders of delete and create must come out as "replace", and the "read" entry must be left
  // out.
  const std::string plan =
      R"({"resource_changes":[)"
      R"({"address":"a.b","mode":"managed","change":{"actions":["delete","create"]}},)"
      R"({"address":"c.d","mode":"managed","change":{"actions":["create","delete"]}},)"
      R"({"address":"e.f","mode":"managed","change":{"actions":["create"]}},)"
      R"({"address":"g.h","mode":"managed","change":{"actions":["read"]}}]})";
  auto pending = PendingChanges(plan);
  ASSERT_TRUE(pending) << pending.error().message();
  const std::vector<ResourceChange> want = {
      {"a.b", "replace"}, {"c.d", "replace"}, {"e.f", "create"}};
  EXPECT_EQ(*pending, want);
  // A missing resource_drift key means no drift, but one that holds an object instead of an array
  // is an error.
  EXPECT_TRUE(ResourceDrift(R"({"format_version":"1.2"})")->empty());
  EXPECT_FALSE(ResourceDrift("[]"));
  EXPECT_FALSE(ResourceDrift(R"({"resource_drift":{}})"));
  EXPECT_FALSE(PendingChanges("not json"));
}

}  // namespace
}  // namespace qvex::terraform
