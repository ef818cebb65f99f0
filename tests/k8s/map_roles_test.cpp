/*
 * Checks two conversions against each other: YAML text is parsed into role mappings, the mappings
 * are written out as text, and that text is parsed again to show that usernames survive the round
 * trip. Text that holds no value gives an empty list, while any other wrong shape gives an error
 * whose full message is compared.
 */
#include <gtest/gtest.h>

#include "k8s/aws_auth.h"

namespace qvex::k8s {
namespace {

TEST(MapRoles, ReadsTheThreeKeysAndWritesThemInOrder) {
  auto roles = parseMapRoles(R"(
- rolearn: arn:aws:iam::111:role/node
  username: system:node:{{EC2PrivateDNSName}}
  groups:
    - system:bootstrappers
    - system:nodes
  note: ignored
- {rolearn: "arn:aws:iam::111:role/ops"}
)");
  ASSERT_TRUE(roles) << roles.error().message();
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].RoleARN, "arn:aws:iam::111:role/node");
  EXPECT_EQ((*roles)[0].Username, "system:node:{{EC2PrivateDNSName}}");
  EXPECT_EQ((*roles)[0].Groups, (std::vector<std::string>{"system:bootstrappers", "system:nodes"}));
  EXPECT_TRUE((*roles)[1].Groups.empty());

  // The output order is groups, rolearn, username, whatever order the input had. The unknown note
  // key is gone, and the second role, which gave only rolearn, gets an explicit empty list and
  // empty string.
  EXPECT_EQ(marshalMapRoles(*roles),
            "- groups:\n"
            "    - system:bootstrappers\n"
            "    - system:nodes\n"
            "  rolearn: arn:aws:iam::111:role/node\n"
            "  username: system:node:{{EC2PrivateDNSName}}\n"
            "- groups: []\n"
            "  rolearn: arn:aws:iam::111:role/ops\n"
            "  username: \"\"\n");
  auto back = parseMapRoles(marshalMapRoles(*roles));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].Username, (*roles)[0].Username);
  EXPECT_EQ((*back)[1].Username, "");
}

TEST(MapRoles, EmptyTextIsAnEmptyListAndOtherShapesAreRefused) {
  for (const char* empty : {"", "  \n", "[]", "~"}) {
    auto r = parseMapRoles(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty());
  }
  struct Case {
    const char* text;
    const char* message;
  };
  // Shape errors name the zero-based entry and the key, YAML errors the line. In the last case an
  // alias sits inside its own anchor.
  const Case cases[] = {
      {"rolearn: x", "expected a list of role mappings"},
      {"- just a string", "entry 0: expected a mapping"},
      {"- rolearn: [a]", "entry 0: rolearn: expected a string"},
      {"- rolearn: a\n  groups: admins", "entry 0: groups: expected a list"},
      {"- rolearn: [unclosed", "yaml: line 1: end of sequence flow not found"},
      {"- &r {rolearn: a, groups: [*r]}", "yaml: line 1: anchor value contains itself"},
  };
  for (const Case& c : cases) {
    auto r = parseMapRoles(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qvex::k8s
