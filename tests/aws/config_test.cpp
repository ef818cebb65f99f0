/*
 * Checks how a profile, a region and the shared files are chosen when the AWS configuration is
 * loaded. Most tests write small INI files under a scratch home, fill a plain Environment map and
 * pass both to loadConfigFrom through the fixture's load(), so the process environment plays no
 * part. They then read the resulting Config: the merged properties of the selected profile, the
 * complete file set behind it, and the lists of files used. ListProfiles gets the same map and
 * file lists without a load. The last test goes through loadConfig and the real process
 * environment, which it clears first.
 */
#include "aws/config.h"

#include <gtest/gtest.h>

#include "aws_test_env.h"

namespace qvex::aws {
namespace {

// A home directory with the usual two files.
class ConfigTest : public ::testing::Test {
 protected:
  // The profiles overlap on purpose: dev is in both files with different role_arn values, base is
  // in the credentials file alone, and noregion has a section but no region.
  ConfigTest() {
    dir.write(".aws/config",
              "[default]\nregion = default-region\n"
              "[profile dev]\nregion = dev-region\nrole_arn = "
              "arn:aws:iam::1:role/from-config\nsource_profile = base\n"
              "[profile noregion]\noutput = json\n");
    dir.write(".aws/credentials",
              "[dev]\nrole_arn = arn:aws:iam::1:role/from-credentials\n"
              "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = SECRETBASE\n");
    // HOME in the map is what leads the loader to the two files above; the variable of the process
    // is left alone.
    env["HOME"] = dir.path();
  }

  // Empty strings and empty lists stand for "not given", so a test names just the arguments it is
  // about. The map is read at the time of the call, and later changes to env affect the next load.
  base::Result<Config> load(const std::string& region = "", const std::string& profile = "",
                            const std::vector<std::string>& configFiles = {},
                            const std::vector<std::string>& credentialFiles = {}) {
    return loadConfigFrom(env, region, profile, configFiles, credentialFiles);
  }

  testing::TempDir dir;
  Environment env;
};

TEST_F(ConfigTest, SelectsTheProfile) {
  struct Case {
    std::string option, awsProfile, awsDefaultProfile;
    std::string wantProfile;
    bool wantFound;
  };
  // An empty variable counts as unset: the first case has both variables present but empty and
  // still ends at "default".
  const std::vector<Case> cases = {
      {"", "", "", "default", true},
      {"dev", "", "", "dev", true},
      {"dev", "noregion", "", "dev", true},  // the option wins over AWS_PROFILE
      {"", "dev", "noregion", "dev", true},  // AWS_PROFILE wins over AWS_DEFAULT_PROFILE
      {"", "", "dev", "dev", true},
      {"", "", "absent", "absent", false},  // AWS_DEFAULT_PROFILE may name a missing profile
      {"base", "", "", "base", true},       // defined in the credentials file only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + "/" + c.awsProfile + "/" + c.awsDefaultProfile);
    // Both variables are assigned in every round, so no value of an earlier case is left to decide
    // a later one.
    env["AWS_PROFILE"] = c.awsProfile;
    env["AWS_DEFAULT_PROFILE"] = c.awsDefaultProfile;
    auto cfg = load("", c.option);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Profile, c.wantProfile);
    EXPECT_EQ(cfg->ProfileFound, c.wantFound);
  }
}

TEST_F(ConfigTest, ExplicitlySelectedProfileMustExist) {
  for (bool byOption : {true, false}) {
    SCOPED_TRACE(byOption ? "option" : "AWS_PROFILE");
    // In the first round the variable is empty and the option names the profile, in the second it
    // is the other way round. Both ways must fail alike, unlike AWS_DEFAULT_PROFILE in the test
    // above.
    env["AWS_PROFILE"] = byOption ? "" : "nope";
    auto cfg = load("", byOption ? "nope" : "");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(),
              "failed to load default AWS config: failed to get shared config profile, nope");
    // The typed cause must stay reachable under the "failed to load" prefix, so that callers can
    // recognise a missing profile without parsing the text.
    const auto* detail = base::errors::as<SharedConfigProfileNotExist>(cfg.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Profile, "nope");
  }
}

TEST_F(ConfigTest, MissingDefaultProfileIsFineWhenNoneWasSelected) {
  // No .aws directory exists below this home, so both default files are absent. That is no error
  // as long as nobody asked for a profile by name.
  env["HOME"] = dir.path() + "/nowhere";
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Profile, "default");
  EXPECT_FALSE(cfg->ProfileFound);
  EXPECT_EQ(cfg->Region, "");
}

TEST_F(ConfigTest, ResolvesTheRegionInPrecedenceOrder) {
  struct Case {
    std::string option, awsRegion, awsDefaultRegion, profile, want;
  };
  // Going down the table one source is removed at a time. The last two cases show that the default
  // profile's region is used when that profile is selected, but is not inherited by another:
  // noregion yields an empty region, not default-region.
  const std::vector<Case> cases = {
      {"opt-region", "env-region", "env-default-region", "dev", "opt-region"},
      {"", "env-region", "env-default-region", "dev", "env-region"},
      {"", "", "env-default-region", "dev", "env-default-region"},
      {"", "", "", "dev", "dev-region"},
      {"", "", "", "", "default-region"},
      {"", "", "", "noregion", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    env["AWS_REGION"] = c.awsRegion;
    env["AWS_DEFAULT_REGION"] = c.awsDefaultRegion;
    auto cfg = load(c.option, c.profile);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Region, c.want);
  }
}

TEST_F(ConfigTest, CredentialsFileOverridesConfigFileAndKeepsTheWholeFileSet) {
  auto cfg = load("", "dev");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The files merge property by property, not section by section. For dev the credentials file
  // supplies role_arn, while region, which it lacks, is still taken from the config file.
  EXPECT_EQ(PropertyValue(cfg->ProfileProperties, "role_arn"),
            "arn:aws:iam::1:role/from-credentials");
  EXPECT_EQ(PropertyValue(cfg->ProfileProperties, "region"), "dev-region");
  // The source profile is not part of the selected one but stays reachable for the chain.
  EXPECT_EQ(PropertyValue(cfg->ProfileProperties, "source_profile"), "base");
  ASSERT_NE(cfg->Files.profile("base"), nullptr);
  EXPECT_EQ(PropertyValue(*cfg->Files.profile("base"), "aws_access_key_id"), "AKIDBASE");
}

TEST_F(ConfigTest, GivenFileListsReplaceTheDefaultsAndTheVariables) {
  // Both files define the profile other with a region, so the region that comes out also tells
  // which file won.
  std::string otherConfig = dir.write("other/config", "[profile other]\nregion = other-region\n");
  std::string otherCredentials =
      dir.write("other/credentials", "[other]\nregion = credentials-region\n");
  std::string envConfig = dir.write("env/config", "[profile fromenv]\nregion = env-file-region\n");
  std::string envCredentials = dir.write("env/credentials", "[fromenv]\noutput = json\n");

  // Given lists: neither ~/.aws nor the variables are read.
  env["AWS_CONFIG_FILE"] = envConfig;
  env["AWS_SHARED_CREDENTIALS_FILE"] = envCredentials;
  auto given = load("", "other", {otherConfig}, {otherCredentials});
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(given->ConfigFiles, std::vector<std::string>{otherConfig});
  EXPECT_EQ(given->CredentialFiles, std::vector<std::string>{otherCredentials});
  EXPECT_EQ(given->Region, "credentials-region");
  // A null default shows that ~/.aws was not read, and a null fromenv that the files named by the
  // variables were not.
  EXPECT_EQ(given->Files.profile("default"), nullptr);
  EXPECT_EQ(given->Files.profile("fromenv"), nullptr);

  // Only a config list given: the credentials file still comes from the variable.
  auto half = load("", "fromenv", {envConfig});
  ASSERT_TRUE(half) << half.error().message();
  // The two lists are replaced independently. The property output stands in the credentials file
  // alone, so finding it below proves that this file was read.
  EXPECT_EQ(half->CredentialFiles, std::vector<std::string>{envCredentials});
  EXPECT_EQ(PropertyValue(half->ProfileProperties, "output"), "json");

  // No lists: the variables, else ~/.aws.
  auto fromEnv = load("", "fromenv");
  ASSERT_TRUE(fromEnv) << fromEnv.error().message();
  EXPECT_EQ(fromEnv->Region, "env-file-region");
  // Without the variables the same call falls back to the files under HOME.
  env.erase("AWS_CONFIG_FILE");
  env.erase("AWS_SHARED_CREDENTIALS_FILE");
  auto defaults = load();
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->ConfigFiles, std::vector<std::string>{dir.path() + "/.aws/config"});
  EXPECT_EQ(defaults->CredentialFiles, std::vector<std::string>{dir.path() + "/.aws/credentials"});

  // A given file that does not exist is skipped; the profile it would define is then missing.
  auto missing = load("", "other", {dir.path() + "/absent"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to load default AWS config: failed to get shared config profile, other");
}

TEST_F(ConfigTest, MalformedFileFailsTheLoad) {
  // The unclosed header is the second line of the file, which is the number the message must
  // carry. The valid first section does not save the load.
  std::string broken = dir.write("broken", "[default]\n[profile x\n");
  auto cfg = load("", "", {broken});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "failed to load default AWS config: failed to load shared config file, " + broken +
                ", line 2: section header without a closing bracket");
}

TEST_F(ConfigTest, ListsProfilesOfTheFilesTheLoadWouldRead) {
  // The home files: config's default and prefixed profiles, the credentials file's sections.
  EXPECT_EQ(ListProfiles(env, {}, {}),
            (std::vector<std::string>{"base", "default", "dev", "noregion"}));

  // Naming rules: a bare name in config and a prefixed one in credentials are no profiles.
  std::string config = dir.write("rules/config", "[profile a]\n[bare]\n[sso-session s]\n");
  // With this pair of files bare, c and the sso-session section s are all left out, which leaves a
  // and b.
  std::string credentials = dir.write("rules/credentials", "[b]\n[profile c]\n");
  EXPECT_EQ(ListProfiles(env, {config}, {credentials}), (std::vector<std::string>{"a", "b"}));

  // A malformed or unreadable file gives no names and no error; the other files still count.
  std::string broken = dir.write("broken", "[profile ok]\n[profile x\n");
  // The broken file contributes nothing, not even ok, which stands before the bad line. The
  // scratch directory itself is passed as a credentials file because a directory cannot be read as
  // one. Only a remains.
  EXPECT_EQ(ListProfiles(env, {broken, config}, {dir.path()}), std::vector<std::string>{"a"});
  EXPECT_EQ(ListProfiles(env, {broken}, {dir.path() + "/absent"}), std::vector<std::string>{});
}

TEST_F(ConfigTest, IgnoreConfiguredEndpointsFromVariableOrProfile) {
  // The default profile turns the setting on and off lacks it, so each of the two can be combined
  // with the variable.
  std::string file =
      dir.write("ignore", "[default]\nignore_configured_endpoint_urls = TRUE\n[profile off]\n");
  struct Case {
    std::string variable, profile;
    bool want;
  };
  // A variable that is not empty decides in both directions: "false" beats the profile's TRUE, and
  // "True" applies where the profile says nothing. The mixed spellings show that case does not
  // matter.
  const std::vector<Case> cases = {
      {"", "", true},
      {"false", "", false},
      {"", "off", false},
      {"True", "off", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "/" + c.profile);
    env["AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"] = c.variable;
    auto cfg = load("", c.profile, {file});
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->IgnoreConfiguredEndpointURLs, c.want);
  }
  // Other spellings of a boolean are refused, and the load fails instead of falling back to the
  // profile's value.
  env["AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"] = "yes";
  auto bad = load("", "", {file});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to load default AWS config: invalid value for environment variable, "
            "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=yes, need true or false");
}

TEST_F(ConfigTest, RetryPolicyIsTheProgramsOwnWhateverTheSettings) {
  // Both the variables and the profile ask for something else, with values that differ from the
  // expected ones, so a setting that slipped through would show up.
  env["AWS_MAX_ATTEMPTS"] = "2";
  env["AWS_RETRY_MODE"] = "adaptive";
  std::string file = dir.write("retry", "[default]\nmax_attempts = 3\nretry_mode = legacy\n");
  auto cfg = load("", "", {file});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Retry.Mode, "standard");
  EXPECT_EQ(cfg->Retry.MaxAttempts, 8);
  EXPECT_EQ(cfg->Retry.MaxBackoff, std::chrono::seconds(5));
}

TEST(LoadConfig, ReadsTheProcessEnvironment) {
  // Must come before the set() calls: its constructor removes the AWS variables and HOME found in
  // the process, which would otherwise appear in the exact comparison of Env below.
  testing::CleanAWSEnv clean;
  testing::TempDir dir;
  dir.write(".aws/config", "[profile env]\nregion = file-region\n");
  clean.set("HOME", dir.path());
  clean.set("AWS_PROFILE", "env");
  clean.set("AWS_SECRET_ACCESS_KEY", "kept-for-the-credential-chain");
  clean.set("NOT_AWS_SETTING", "left-out");

  auto cfg = loadConfig("", "", {}, {});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Profile, "env");
  EXPECT_EQ(cfg->Region, "file-region");
  // The copy kept in the Config holds the AWS_ variables and HOME and nothing else.
  // NOT_AWS_SETTING contains the prefix but does not start with it, so it is dropped.
  EXPECT_EQ(cfg->Env, (Environment{{"AWS_PROFILE", "env"},
                                   {"AWS_SECRET_ACCESS_KEY", "kept-for-the-credential-chain"},
                                   {"HOME", dir.path()}}));
}

}  // namespace
}  // namespace qvex::aws
