#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terraform/runner.h"
#include "terraform/terraform.h"

namespace qvex::terraform {
namespace {

using Args = std::vector<std::string>;

TEST(Arguments, EachOperationHasItsExactArgumentList) {
  const std::string dir = "/home/op/.qvex/demo/qvex.state";
  EXPECT_EQ(initArgs(dir), (Args{"-chdir=" + dir, "init", "-upgrade"}));
  EXPECT_EQ(applyArgs(dir), (Args{"-chdir=" + dir, "apply", "-auto-approve"}));
  EXPECT_EQ(planArgs(dir), (Args{"-chdir=" + dir, "plan", "-input=false"}));
  EXPECT_EQ(outputArgs(dir), (Args{"-chdir=" + dir, "output", "-json"}));
  EXPECT_EQ(destroyArgs(dir, true),
            (Args{"-chdir=" + dir, "destroy", "-auto-approve", "-refresh=true"}));
  EXPECT_EQ(destroyArgs(dir, false),
            (Args{"-chdir=" + dir, "destroy", "-auto-approve", "-refresh=false"}));
  // A directory with blanks stays one argument: there is no shell in between.
  EXPECT_EQ(planArgs("/tmp/a b").front(), "-chdir=/tmp/a b");
}

TEST(Arguments, CommandLineAndChildSetUp) {
  EXPECT_EQ(commandLine("/usr/bin/terraform", initArgs("/m")),
            "/usr/bin/terraform -chdir=/m init -upgrade");
  base::SpawnOptions o = spawnOptions(Client{"/usr/bin/terraform", {}, {}, {}}, outputArgs("/m"));
  EXPECT_EQ(o.path, "/usr/bin/terraform");
  EXPECT_EQ(o.args, outputArgs("/m"));
  EXPECT_TRUE(o.ownProcessGroup);
  EXPECT_EQ(o.interruptGracePeriod, base::kInterruptGracePeriod);
  EXPECT_FALSE(o.input);       // no standard input
  EXPECT_TRUE(o.env.empty());  // the environment as it is
  EXPECT_TRUE(o.unsetEnv.empty());
  EXPECT_TRUE(o.dir.empty());

  // The client's environment changes reach the child.
  Client chosen{"/usr/bin/terraform", {}, {{"AWS_PROFILE", "prod"}}, {"AWS_ACCESS_KEY_ID"}};
  base::SpawnOptions c = spawnOptions(chosen, applyArgs("/m"));
  EXPECT_EQ(c.env, chosen.env);
  EXPECT_EQ(c.unsetEnv, chosen.unsetEnv);
}

TEST(PlanFailure, IsClassifiedByTerraformsWordingInOrder) {
  const base::Error exit1("exit status 1");
  const std::string line = "/bin/terraform -chdir=/m plan -input=false";
  EXPECT_TRUE(base::errors::is(classifyPlanFailure(line, "Error: No configuration files\n", exit1),
                               ErrNoConfigFiles));
  EXPECT_TRUE(base::errors::is(
      classifyPlanFailure(line, "\x1b[1mError: \x1b[0mModule not installed\n", exit1),
      ErrModuleNotInstalled));
  // Both phrases: the missing configuration wins.
  EXPECT_TRUE(base::errors::is(
      classifyPlanFailure(line, "Module not installed\nNo configuration files\n", exit1),
      ErrNoConfigFiles));
  base::Error other = classifyPlanFailure(line, "Error: Unsupported block type\n", exit1);
  EXPECT_EQ(other.message(),
            "failed to execute command \"/bin/terraform -chdir=/m plan -input=false\": "
            "Error: Unsupported block type\n: exit status 1");
  EXPECT_TRUE(base::errors::is(other, exit1));
  EXPECT_FALSE(base::errors::is(other, ErrNoConfigFiles));
  EXPECT_EQ(ErrNoConfigFiles.message(), "no terraform configuration files found");
  EXPECT_EQ(ErrModuleNotInstalled.message(), "terraform module not installed");
}

}  // namespace
}  // namespace qvex::terraform
