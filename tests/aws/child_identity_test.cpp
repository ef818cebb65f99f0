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
// The order of the names matters in these lists: the test compares them with the unset list as
// vectors, so a name in another place fails it just as a missing name does.
const Unset kKeys = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                     "AWS_ACCESS_KEY", "AWS_SECRET_KEY"};
const Unset kWebIdentity = {"AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_SESSION_NAME"};
const Unset kContainer = {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"};

// Keeps the order of the parts and drops no duplicates: joined({kKeys, kWebIdentity, kContainer})
// gives 5 + 3 + 4 = 12 names, the keys first.
Unset joined(std::initializer_list<Unset> parts) {
  Unset all;
  for (const Unset& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Profiles of every kind of credential source, as a config file defines them.
SharedConfig profilesOfEverySource() {
  // Some profiles lead into others: via-env, via-keys and via-bare take their source from a
  // profile defined here, and loop-a and loop-b name one another, so that following source_profile
  // reaches no end by itself.
  auto config = ParseIni(R"([profile prod]
aws_access_key_id = AKIDPROD
aws_secret_access_key = secret-prod
[profile from-env]
role_arn = arn:aws:iam::123456789012:role/deploy
credential_source = Environment
[profile from-container]
role_arn = arn:aws:iam::123456789012:role/deploy
credential_source = EcsContainer
[profile from-metadata]
role_arn = arn:aws:iam::123456789012:role/deploy
credential_source = Ec2InstanceMetadata
[profile via-env]
role_arn = arn:aws:iam::123456789012:role/admin
source_profile = from-env
[profile via-keys]
role_arn = arn:aws:iam::123456789012:role/admin
source_profile = prod
[profile web]
role_arn = arn:aws:iam::123456789012:role/deploy
web_identity_token_file = /var/run/token
[profile process]
credential_process = /usr/bin/get-credentials
[profile sso]
sso_session = corp
sso_account_id = 123456789012
sso_role_name = deploy
[profile bare]
role_arn = arn:aws:iam::123456789012:role/deploy
[profile via-bare]
role_arn = arn:aws:iam::123456789012:role/admin
source_profile = bare
[profile loop-a]
role_arn = arn:aws:iam::123456789012:role/a
source_profile = loop-b
[profile loop-b]
role_arn = arn:aws:iam::123456789012:role/b
source_profile = loop-a
)");
  // EXPECT_TRUE, because the ASSERT macros return without a value and this function has one to
  // return.
  EXPECT_TRUE(config) << config.error().message();
  // The second document is empty, so all the profiles come from the text above.
  return BuildSharedConfig(*config, IniDocument{});
}

// Each case is one call, checked on both lists it returns: the variables to set and the ones to
// remove. A chosen profile removes the environment's credential sources except those the profile
// itself draws on; without a profile nothing is removed, even when files are named.
TEST(ChildEnvironment, PassesTheChoiceAndWithholdsSourcesTheProfileOutranks) {
  const Unset everySource = joined({kKeys, kWebIdentity, kContainer});
  struct Case {
    std::string name, profile, config, credentials;
    Set set;
    Unset unset;
  };
  // A row reads name, profile, config file, credentials file, then the expected set and unset
  // lists. For via-env the source_profile leads to from-env, whose credential_source is
  // Environment, so the five key names must be absent from the unset list and the other seven
  // present.
  const Case cases[] = {
      {"nothing chosen", "", "", "", {}, {}},
      {"profile with keys", "prod", "", "", {{"AWS_PROFILE", "prod"}}, everySource},
      {"files only: environment sources still come first, as for this program",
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
       everySource},
      // The exceptions: what the profile's credentials are made from reaches the child.
      {"credential_source Environment keeps the keys alone",
       "from-env",
       "",
       "",
       {{"AWS_PROFILE", "from-env"}},
       joined({kWebIdentity, kContainer})},
      {"credential_source EcsContainer keeps the container's variables alone",
       "from-container",
       "",
       "",
       {{"AWS_PROFILE", "from-container"}},
       joined({kKeys, kWebIdentity})},
      {"Environment reached through source_profile",
       "via-env",
       "",
       "",
       {{"AWS_PROFILE", "via-env"}},
       joined({kWebIdentity, kContainer})},
      // No source of its own: the chain asks the container, then the instance metadata.
      {"profile without a source",
       "bare",
       "",
       "",
       {{"AWS_PROFILE", "bare"}},
       joined({kKeys, kWebIdentity})},
      // Sources of the profile's own, none from the environment.
      {"credential_source Ec2InstanceMetadata",
       "from-metadata",
       "",
       "",
       {{"AWS_PROFILE", "from-metadata"}},
       everySource},
      {"source profile with keys", "via-keys", "", "", {{"AWS_PROFILE", "via-keys"}}, everySource},
      {"web identity of the profile", "web", "", "", {{"AWS_PROFILE", "web"}}, everySource},
      {"credential_process", "process", "", "", {{"AWS_PROFILE", "process"}}, everySource},
      {"IAM Identity Center", "sso", "", "", {{"AWS_PROFILE", "sso"}}, everySource},
      {"a source profile without a source gives nothing",
       "via-bare",
       "",
       "",
       {{"AWS_PROFILE", "via-bare"}},
       everySource},
      {"source_profile loop ends", "loop-a", "", "", {{"AWS_PROFILE", "loop-a"}}, everySource},
  };
  // The profiles come from this value and not from the paths in the cases, which are only names to
  // pass on; /a/config need not exist.
  const SharedConfig files = profilesOfEverySource();
  for (const Case& c : cases) {
    EnvironmentChanges got = ChildEnvironment(c.profile, files, c.config, c.credentials);
    // Compared in order as well: AWS_PROFILE comes before AWS_CONFIG_FILE, and that before
    // AWS_SHARED_CREDENTIALS_FILE.
    EXPECT_EQ(got.set, c.set) << c.name;
    EXPECT_EQ(got.unset, c.unset) << c.name;
  }
}

TEST(FileForChild, NamesOneFileAndMergesSeveralIntoAPrivateFile) {
  testing::TempDir tmp("qvex-child-identity");
  std::string a = tmp.write("a", "[default]\naws_access_key_id = AKIDA\n");
  std::string b = tmp.write("b", "[default]\naws_secret_access_key = secret-b\n");
  std::string dir = tmp / "run";
  // The directory is made first, since is_empty below throws for a path that does not exist.
  std::filesystem::create_directory(dir);

  // No files is not an error but an empty name, which ChildEnvironment takes as nothing to set.
  auto none = FileForChild({}, dir, "credentials");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  // One file is named, not copied; a relative name is made absolute, since the child runs in a
  // directory of its own.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto one = FileForChild({"a"}, dir, "credentials");
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // which could leave the test early with the process still inside the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, a);
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // Each file holds one half of the key pair, so neither of them alone could stand for both.
  auto merged = FileForChild({a, b}, dir, "credentials");
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged, dir + "/credentials");
  struct stat st {};
  ASSERT_EQ(::stat(merged->c_str(), &st), 0);
  // The mask drops the file type and keeps the set-id and sticky bits with the permissions, so the
  // mode must be exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  // Checks that the file holds the merged text unchanged; how merging works is not tested here.
  EXPECT_EQ(*base::readFile(*merged), *MergeIniFiles({a, b}));

  // Created exclusively: a file already there is an error, and stays as it was.
  auto again = FileForChild({a, b}, dir, "credentials");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + dir + "/credentials: file exists");
}

// One file goes to the child as it is only when the SDKs read it as this program does; anything
// this program's reader takes otherwise than the file's letter (and some SDK reads literally, or
// not at all) sends the child a plain copy of what the program read.
TEST(FileForChild, OneFileThatAnSDKMightReadOtherwiseGoesAsTheCopyOfWhatWasRead) {
  // Also the plain form that most copies below must come down to: one "key = value" a line, keys
  // in small letters, no comments or quotes.
  const std::string keys = "[default]\naws_access_key_id = AKIDA\naws_secret_access_key = s\n";
  struct Case {
    std::string name, text;
    std::string copy;  // "": the file goes as it is; else the copy's text
  };
  // A '#' or ';' starts a comment only after a blank: "s#1;2" stays whole, "AKIDA # build account"
  // becomes AKIDA. AKIDX marks the value that must lose: a key before the first section is
  // dropped, and of two equal keys in a section the later one counts.
  const Case cases[] = {
      {"plain", keys, ""},
      {"comment lines, blank lines, a '#' inside a value",
       "# keys of the build account\n\n[default]\n; the id\naws_access_key_id = AKIDA\n"
       "aws_secret_access_key = s#1;2\n",
       ""},
      {"CRLF line ends", "[default]\r\naws_access_key_id = AKIDA\r\n", ""},
      {"a profile, a role and a services block",
       "[profile dev]\nrole_arn = arn:aws:iam::123456789012:role/deploy\nsource_profile = default\n"
       "s3 =\n  max_concurrent_requests = 10\n",
       ""},
      {"a byte-order mark", "\xEF\xBB\xBF" + keys, keys},
      {"a comment after a value",
       "[default]\naws_access_key_id = AKIDA # build account\naws_secret_access_key = s\n", keys},
      {"a ';' comment after a value",
       "[default]\naws_access_key_id = AKIDA\t; build\naws_secret_access_key = s ; rotated\n",
       keys},
      {"a comment after the header",
       "[default] # main\naws_access_key_id = AKIDA\naws_secret_access_key = s\n", keys},
      {"quotes around a value",
       "[default]\naws_access_key_id = \"AKIDA\"\naws_secret_access_key = s\n", keys},
      {"a key in capitals", "[default]\nAWS_ACCESS_KEY_ID = AKIDA\naws_secret_access_key = s\n",
       keys},
      {"':' for '='", "[default]\naws_access_key_id: AKIDA\naws_secret_access_key = s\n", keys},
      {"blanks inside the header", "[ profile   dev ]\nregion = eu-west-1\n",
       "[profile dev]\nregion = eu-west-1\n"},
      {"a key before the first section",
       "aws_access_key_id = AKIDX\n[default]\naws_access_key_id = AKIDA\n"
       "aws_secret_access_key = s\n",
       keys},
      {"a key given twice",
       "[default]\naws_access_key_id = AKIDX\naws_access_key_id = AKIDA\n"
       "aws_secret_access_key = s\n",
       keys},
      {"a section given twice",
       "[default]\naws_access_key_id = AKIDA\n[default]\naws_secret_access_key = s\n", keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a directory of its own, because a copy left by an earlier case would make
    // the next exclusive create fail.
    testing::TempDir tmp("qvex-child-identity");
    std::string file = tmp.write("credentials", c.text);
    std::string dir = tmp / "run";
    std::filesystem::create_directory(dir);
    // ChildNeedsCopy has to agree with what FileForChild then does for the same file.
    EXPECT_EQ(ChildNeedsCopy({file}), !c.copy.empty());
    auto got = FileForChild({file}, dir, "credentials");
    ASSERT_TRUE(got) << got.error().message();
    if (c.copy.empty()) {
      EXPECT_EQ(*got, file);
      EXPECT_TRUE(std::filesystem::is_empty(dir));
      continue;
    }
    EXPECT_EQ(*got, dir + "/credentials");
    auto copy = base::readFile(*got);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, c.copy);
    // The copy says what the program read, and in a form every reader takes alike.
    std::vector<std::string> normalised;
    // Reading the copy must add nothing to normalised; an entry there would mean that the copy,
    // too, is taken otherwise than by its letter.
    auto read = ParseIni(*copy, &normalised);
    ASSERT_TRUE(read);
    // The original file is read again here, so the copy is held against its sections and not only
    // against the text written in the case.
    EXPECT_EQ(read->Sections, LoadIniFiles({file})->Sections);
    EXPECT_EQ(normalised, std::vector<std::string>{});
  }
}

// What no copy can say plainly is refused, naming the line but never its value.
TEST(FileForChild, AValueNoCopyKeepsIsRefused) {
  testing::TempDir tmp("qvex-child-identity");
  std::string file = tmp.write("config", "[default]\nregion = us-east-1\v\n");
  std::string dir = tmp / "run";
  std::filesystem::create_directory(dir);
  // A copy is needed and yet cannot be written, so FileForChild has to fail instead of falling
  // back to naming the file.
  EXPECT_TRUE(ChildNeedsCopy({file}));
  auto got = FileForChild({file}, dir, "config");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "cannot write the merged files as one: line 2: a carriage return, \\v or \\f inside "
            "the line of the merged text would read differently in an AWS SDK");
  // The refusal leaves no half-written file behind, which would also block a later exclusive
  // create.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace qvex::aws
