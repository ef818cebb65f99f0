// The environment that makes a child's AWS SDK act as this program's identity.
#include "aws/child_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "aws/shared_config.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace qvex::aws {
namespace {

using Set = std::vector<std::pair<std::string, std::string>>;
using Unset = std::vector<std::string>;
// Names that must leave the child's environment once a profile is chosen. ChildEnvironment's lists
// are compared as vectors, so their order here is part of the expectation.
const Unset kKeys = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                     "AWS_ACCESS_KEY", "AWS_SECRET_KEY"};

TEST(ChildEnvironment, PassesTheChoiceAndWithholdsKeysTheProfileOutranks) {
  struct Case {
    std::string name, profile, config, credentials;
    Set set;
    Unset unset;
  };
  // What is unset depends on the profile, not on the files: the third case names both files and
  // still withholds nothing, while the fourth adds a profile and gets the whole of kKeys.
  const Case cases[] = {
      {"nothing chosen", "", "", "", {}, {}},
      {"profile", "prod", "", "", {{"AWS_PROFILE", "prod"}}, kKeys},
      {"files only: environment keys still come first, as for this program",
       "",
       "/a/config",
       "/a/credentials",
       {{"AWS_CONFIG_FILE", "/a/config"}, {"AWS_SHARED_CREDENTIALS_FILE", "/a/credentials"}},
       {}},
      {"profile and a config file",
       "prod",
       "/a/config",
       "",
       {{"AWS_PROFILE", "prod"}, {"AWS_CONFIG_FILE", "/a/config"}},
       kKeys},
  };
  for (const Case& c : cases) {
    EnvironmentChanges got = ChildEnvironment(c.profile, c.config, c.credentials);
    EXPECT_EQ(got.set, c.set) << c.name;
    EXPECT_EQ(got.unset, c.unset) << c.name;
  }
}

TEST(FileForChild, NamesOneFileAndMergesSeveralIntoAPrivateFile) {
  testing::TempDir tmp("qvex-child-identity");
  std::string a = tmp.write("a", "[default]\naws_access_key_id = AKIDA\n");
  std::string b = tmp.write("b", "[default]\naws_secret_access_key = secret-b\n");
  std::string dir = tmp / "run";
  std::filesystem::create_directory(dir);

  // No files is a success with an empty name, so a caller has to test for the empty string and not
  // just for an error.
  auto none = FileForChild({}, dir, "credentials");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  // One file is named, not copied; a relative name is made absolute, since the child runs in a
  // directory of its own.
  std::string cwd = std::filesystem::current_path();
  // The name "a" resolves against the working directory of the whole process, so it is switched
  // for this one call and put back before any assertion can leave the test.
  std::filesystem::current_path(tmp.path());
  auto one = FileForChild({"a"}, dir, "credentials");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, a);
  // With a single source nothing may be written to the run directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  auto merged = FileForChild({a, b}, dir, "credentials");
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged, dir + "/credentials");
  struct stat st {};
  ASSERT_EQ(::stat(merged->c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0600.
  // The merged file holds a secret key.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  // The content is compared with MergeIniFiles for the same list in the same order; the merge
  // rules themselves are not tested here.
  EXPECT_EQ(*base::readFile(*merged), *MergeIniFiles({a, b}));

  // Created exclusively: a file already there is an error, and stays as it was.
  auto again = FileForChild({a, b}, dir, "credentials");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + dir + "/credentials: file exists");
}

}  // namespace
}  // namespace qvex::aws
