#include "aws/shared_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws_test_env.h"

namespace qvex::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Property value(std::string v) { return Property{std::move(v), {}}; }
Property sub(std::map<std::string, std::string> m) { return Property{"", std::move(m)}; }

struct ParseCase {
  std::string name;
  std::string text;
  std::map<std::string, Properties> want;
};

TEST(ParseIni, ReadsTheSDKDialect) {
  const std::vector<ParseCase> cases = {
      {"sections, blanks and key case",
       "[default]\nregion = us-east-1\n\n[ profile   dev ]\nREGION=eu-west-1\nOutput\t=\tjson\n",
       {{"default", {{"region", value("us-east-1")}}},
        {"profile dev", {{"region", value("eu-west-1")}, {"output", value("json")}}}}},
      {"full-line and inline comments",
       "# top\n; also\n[profile a] ; header comment\n  # indented comment\n"
       "region = us-west-2 # trailing\nrole_arn = arn:aws:iam::1:role/x\t; tab comment\n"
       "role_session_name = a#b;c\n",
       {{"profile a",
         {{"region", value("us-west-2")},
          {"role_arn", value("arn:aws:iam::1:role/x")},
          {"role_session_name", value("a#b;c")}}}}},
      {"sub-properties under an empty property, across a blank line",
       "[services local]\nEC2 =\n  Endpoint_URL = http://127.0.0.1:5000\n\n  region = eu-west-1\n"
       "sts =\n  endpoint_url = http://sts.local # kept, as the SDKs do\n",
       {{"services local",
         {{"ec2", sub({{"endpoint_url", "http://127.0.0.1:5000"}, {"region", "eu-west-1"}})},
          {"sts", sub({{"endpoint_url", "http://sts.local # kept, as the SDKs do"}})}}}}},
      {"continuation lines of a value",
       "[default]\ncredential_process = /usr/bin/creds\n    --profile dev\n",
       {{"default", {{"credential_process", value("/usr/bin/creds\n--profile dev")}}}}},
      {"quotes, escapes and the colon separator",
       "[default]\nrole_session_name = \"two words\"\nexternal_id: abc\nmfa_serial = 'x'\n",
       {{"default",
         {{"role_session_name", value("two words")},
          {"external_id", value("abc")},
          {"mfa_serial", value("x")}}}}},
      {"properties before the first section are ignored",
       "region = nowhere\n[default]\nregion = here\n",
       {{"default", {{"region", value("here")}}}}},
      {"an indented property right below a header is a property",
       "[default]\n  region = here\n",
       {{"default", {{"region", value("here")}}}}},
      {"repeated sections merge, the later key wins",
       "[default]\nregion = a\noutput = json\n[default]\nregion = b\n",
       {{"default", {{"region", value("b")}, {"output", value("json")}}}}},
      {"CRLF line ends, byte-order mark, empty section",
       "\xEF\xBB\xBF[default]\r\nregion = a\r\n[profile empty]\r\n",
       {{"default", {{"region", value("a")}}}, {"profile empty", {}}}},
      {"empty value", "[default]\nregion =\n", {{"default", {{"region", value("")}}}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseIni(c.text);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->Sections, c.want);
  }
}

TEST(ParseIni, MalformedLinesNameTheLineButNeverQuoteIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[profile dev\nregion = a\n", "line 1: section header without a closing bracket"},
      {"[default]\n\n[  ]\n", "line 3: section header without a name"},
      {"[default]\naws_secret_access_key SECRETKEY\n",
       "line 2: expected a [section] header, \"key = value\" or a comment"},
      {"[default]\n = SECRETKEY\n", "line 2: property without a name"},
      {"[services s]\nec2 =\n  SECRETKEY\n",
       "line 3: expected an indented \"key = value\" below \"ec2\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto doc = ParseIni(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), want);
    EXPECT_THAT(doc.error().message(), Not(HasSubstr("SECRETKEY")));
  }
}

TEST(BuildSharedConfig, AppliesTheFileNamingRules) {
  auto config = ParseIni(
      "[default]\nregion = bare-default\n"
      "[profile default]\noutput = json\n"  // replaces [default] wholly
      "[profile dev]\nregion = eu-west-1\nrole_arn = arn:config\n"
      "[dev]\nregion = ignored\n"  // bare names other than default are no profiles here
      "[sso-session corp]\nsso_region = us-east-1\n"
      "[services local]\nec2 =\n  endpoint_url = http://local\n");
  auto credentials = ParseIni(
      "[dev]\nrole_arn = arn:credentials\naws_access_key_id = AKID\n"
      "[profile dev]\nregion = ignored\n"  // the prefix does not name a profile here
      "[only-credentials]\naws_access_key_id = AKID2\n");
  ASSERT_TRUE(config && credentials);
  SharedConfig s = BuildSharedConfig(*config, *credentials);

  EXPECT_EQ(s.Profiles, (std::map<std::string, Properties>{
                            {"default", {{"output", value("json")}}},
                            {"dev",
                             {{"region", value("eu-west-1")},
                              {"role_arn", value("arn:credentials")},
                              {"aws_access_key_id", value("AKID")}}},
                            {"only-credentials", {{"aws_access_key_id", value("AKID2")}}},
                        }));
  ASSERT_NE(s.ssoSession("corp"), nullptr);
  EXPECT_EQ(PropertyValue(*s.ssoSession("corp"), "sso_region"), "us-east-1");
  ASSERT_NE(s.services("local"), nullptr);
  EXPECT_EQ(s.services("local")->at("ec2").SubProperties.at("endpoint_url"), "http://local");
  EXPECT_EQ(s.profile("corp"), nullptr);
  EXPECT_EQ(s.profile("local"), nullptr);
}

TEST(LoadIniFiles, MergesInOrderSkipsMissingFilesAndNamesTheBrokenOne) {
  testing::TempDir dir;
  std::string first = dir.write("first", "[default]\nregion = a\noutput = text\n");
  std::string second = dir.write("second", "[default]\nregion = b\n[profile x]\n");
  auto merged = LoadIniFiles({first, dir.path() + "/missing", second, dir.path()});
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->Sections, (std::map<std::string, Properties>{
                                  {"default", {{"region", value("b")}, {"output", value("text")}}},
                                  {"profile x", {}},
                              }));

  std::string broken = dir.write("broken", "[default]\nregion = a\nnot a property\n");
  auto failed = LoadIniFiles({first, broken});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to load shared config file, " + broken +
                ", line 3: expected a [section] header, \"key = value\" or a comment");
}

TEST(MergeIniFiles, WritesTheMergeAsOneFileThatReadsBackTheSame) {
  testing::TempDir dir;
  std::string first = dir.write("first",
                                "[default]\nregion = a\noutput = text\n"
                                "[profile team]\naws_access_key_id = AKIDFIRST\n"
                                "aws_secret_access_key = first-secret # comment\n"
                                "[services corp]\ns3 =\n  endpoint_url = http://s3.local\n");
  std::string second = dir.write("second",
                                 "[default]\nregion = b\n[profile team]\n"
                                 "aws_access_key_id = AKIDSECOND\n"
                                 "[sso-session corp]\nsso_start_url = https://corp/start\n"
                                 "sso_registration_scopes = a\n  b\n");
  auto text = MergeIniFiles({first, dir.path() + "/missing", second});
  ASSERT_TRUE(text) << text.error().message();
  auto want = LoadIniFiles({first, second});
  auto got = ParseIni(*text);
  ASSERT_TRUE(got) << *text;
  EXPECT_EQ(got->Sections, want->Sections);
  EXPECT_EQ(got->Sections["profile team"]["aws_access_key_id"], value("AKIDSECOND"));
  EXPECT_EQ(got->Sections["profile team"]["aws_secret_access_key"], value("first-secret"));
  EXPECT_THAT(*text, HasSubstr("[profile team]\naws_access_key_id = AKIDSECOND\n"));

  // A value this dialect cannot write plainly (quotes that the reader would strip) is refused by
  // its place, without its text; a broken file by its name and line.
  std::string quoted = dir.write("quoted", "[profile x]\naws_secret_access_key = \"'s3cret'\"\n");
  auto refused = MergeIniFiles({first, quoted});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot write the merged files as one: section \"profile x\", key "
            "\"aws_secret_access_key\" holds a value that would read differently");
  std::string broken = dir.write("broken", "[default\n");
  auto failed = MergeIniFiles({first, broken});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr(broken + ", line 1:"));
}

}  // namespace
}  // namespace qvex::aws
