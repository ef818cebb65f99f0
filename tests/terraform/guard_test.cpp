/*
 * Follows planned deletions from Terraform's plan JSON to the error that stops a run.
 * PlannedDeletes picks the deletions out of the plan, RefusedDeletes keeps those that are neither
 * harmless nor allowed by address, and ReplacementRefusedError words the refusal. Each test builds
 * the input of its stage by hand, so a failure points at one stage and not at the one before it.
 */
#include "terraform/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace qvex::terraform {
namespace {

// A resource change as `terraform show -json` writes one.
std::string change(const std::string& address, const std::string& type, const std::string& actions,
                   const std::string& extra = "") {
  // The arguments are pasted in without escaping: actions must be a JSON array, and extra lands
  // inside the "change" object right after it, so it has to start with its own comma. An
  // action_reason belongs beside "change", not in it, which is why the entry that has one is
  // written out in full.
  return R"({"address":")" + address + R"(","mode":"managed","type":")" + type +
         R"(","change":{"actions":)" + actions + extra + "}}";
}

TEST(Guard, TheDeletesOfAPlanAreReadWithTheirReasons) {
  const std::string plan =
      R"({"format_version":"1.2","resource_changes":[)" +
      change("module.qvex.aws_instance.server", "aws_instance", R"(["delete","create"])",
             R"(,"replace_paths":[["ami"],["tags","Name"],["ebs",0,"size"]])") +
      R"(,{"address":"aws_iam_role.old","mode":"managed","type":"aws_iam_role",)"
      R"("action_reason":"delete_because_no_resource_config","change":{"actions":["delete"]}})" +
      "," + change("aws_iam_role.kept", "aws_iam_role", R"(["update"])") + "," +
      change("aws_s3_bucket.b", "aws_s3_bucket", R"(["create","delete"])") + "," +
      change("aws_iam_role.same", "aws_iam_role", R"(["no-op"])") + "," +
      R"({"address":"data.x.y","mode":"data","type":"x","change":{"actions":["delete"]}})" + "]}";
  auto deletes = PlannedDeletes(plan);
  ASSERT_TRUE(deletes) << deletes.error().message();
  // The fourth field is the text shown to the user, the fifth the plan's own action_reason.
  // Without a reason the replace paths are shown: ["tags","Name"] becomes tags.Name and
  // ["ebs",0,"size"] becomes ebs[0].size. The update, the no-op and the data source must be
  // missing, and the rest keep the plan's order.
  const std::vector<PlannedDelete> want = {
      {"module.qvex.aws_instance.server", "aws_instance", "replace", "ami, tags.Name, ebs[0].size",
       ""},
      {"aws_iam_role.old", "aws_iam_role", "destroy", "delete_because_no_resource_config",
       "delete_because_no_resource_config"},
      {"aws_s3_bucket.b", "aws_s3_bucket", "replace", "", ""},
  };
  EXPECT_EQ(*deletes, want);
  // The bucket has neither reason nor paths, so its line ends without parentheses.
  EXPECT_EQ(DescribeDeletes(*deletes),
            "  module.qvex.aws_instance.server: replace (ami, tags.Name, ebs[0].size)\n"
            "  aws_iam_role.old: destroy (delete_because_no_resource_config)\n"
            "  aws_s3_bucket.b: replace\n");

  // Nothing planned, no changes at all, and documents that are no plan.
  for (const char* empty : {R"({"format_version":"1.2"})", R"({"resource_changes":null})",
                            R"({"resource_changes":[]})"}) {
    auto none = PlannedDeletes(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  // An empty result would read as "nothing gets deleted", so text that can't be read as a plan has
  // to be an error instead.
  for (const char* bad : {"", "[]", R"({"resource_changes":{}})", "{"}) {
    EXPECT_FALSE(PlannedDeletes(bad)) << bad;
  }
}

TEST(Guard, OnlyStatelessHelpersTaintedObjectsAndAllowedAddressesMayGo) {
  // The first three entries pass because of their type, the tainted instance because of its fifth
  // field. terraform_data must still be refused, and randomish_thing shows that a type merely
  // beginning with "random" isn't enough.
  const std::vector<PlannedDelete> planned = {
      {"null_resource.wait", "null_resource", "replace", "", ""},
      {"time_sleep.t", "time_sleep", "destroy", "", ""},
      {"random_password.p", "random_password", "replace", "", ""},
      {"aws_instance.tainted", "aws_instance", "replace", "replace_because_tainted",
       "replace_because_tainted"},
      {"aws_instance.server", "aws_instance", "replace", "ami", ""},
      {"aws_iam_role.r", "aws_iam_role", "destroy", "", ""},
      {"terraform_data.d", "terraform_data", "replace", "", ""},
      {"randomish_thing.x", "randomish_thing", "destroy", "", ""},
  };
  auto addresses = [](const std::vector<PlannedDelete>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.address);
    return out;
  };
  EXPECT_EQ(addresses(RefusedDeletes(planned, {})),
            (std::vector<std::string>{"aws_instance.server", "aws_iam_role.r", "terraform_data.d",
                                      "randomish_thing.x"}));
  // Exact addresses only: a prefix or another spelling allows nothing.
  EXPECT_EQ(addresses(RefusedDeletes(planned, {"aws_instance.server", "aws_iam_role",
                                               "terraform_data.d ", "randomish_thing.x"})),
            (std::vector<std::string>{"aws_iam_role.r", "terraform_data.d"}));
}

TEST(Guard, TheRefusalNamesEachAddressAndTheWayOn) {
  // The message calls the module "qvex", which is the last part of the directory without ".state".
  base::Error err = ReplacementRefusedError(
      "/h/.qvex/demo/qvex.state", {{"module.qvex.aws_instance.server", "aws_instance", "replace",
                                    "replace_because_cannot_update: ami", ""}});
  EXPECT_EQ(err.message(),
            "the plan of module \"qvex\" would delete what Terraform manages, so nothing was "
            "changed:\n"
            "  module.qvex.aws_instance.server: replace (replace_because_cannot_update: ami)\n"
            "save what you need from it, then run again with --allow-replace ADDRESS for each "
            "address listed to let it go ahead");
  // The typed detail gives callers the directory and the refused list without parsing the message.
  // The null check is an ASSERT because the next lines dereference the pointer.
  const auto* detail = base::errors::as<ReplacementRefused>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->moduleDir, "/h/.qvex/demo/qvex.state");
  EXPECT_EQ(detail->refused.size(), 1u);
}

}  // namespace
}  // namespace qvex::terraform
