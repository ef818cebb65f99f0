#include "aws/state_store_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvex::aws {
namespace {

TEST(ParseStateStore, GoodAndBadAddresses) {
  struct Case {
    std::string url;
    StateStore want;    // for good addresses
    std::string error;  // for bad ones
  };
  const std::vector<Case> cases = {
      {"s3://qvex-state", {"qvex-state", "qvex"}, ""},
      {"s3://qvex-state/", {"qvex-state", "qvex"}, ""},
      {"s3://qvex-state/teams/platform", {"qvex-state", "teams/platform"}, ""},
      {"s3://qvex-state/teams/platform/", {"qvex-state", "teams/platform"}, ""},
      {"s3://qvex.state.eu/a", {"qvex.state.eu", "a"}, ""},
      // Dots inside a segment are names, not path steps.
      {"s3://qvex-state/..a/b.../.c", {"qvex-state", "..a/b.../.c"}, ""},
      {"s3://qvex-state/dir one/x", {"qvex-state", "dir one/x"}, ""},
      // An accented letter, composed or as a letter and a combining mark: two spellings.
      {"s3://qvex-state/dir one/\xc3\xa9t\xc3\xa9",
       {},
       "invalid state store \"s3://qvex-state/dir one/\xc3\xa9t\xc3\xa9\": a state store's keys "
       "may hold ASCII characters only (Terraform's S3 backend may spell other characters "
       "differently from how they were given, and would not find what this program wrote)"},
      {"s3://qvex-state/te\xcc\x81"
       "am",
       {},
       "invalid state store \"s3://qvex-state/te\xcc\x81"
       "am\": a "
       "state store's keys may hold ASCII characters only (Terraform's S3 backend may spell other "
       "characters differently from how they were given, and would not find what this program "
       "wrote)"},

      {"", {}, "invalid state store \"\": the address must start with s3://"},
      {"qvex-state/x",
       {},
       "invalid state store \"qvex-state/x\": the address must start with s3://"},
      {"https://qvex-state.s3.amazonaws.com/x",
       {},
       "invalid state store \"https://qvex-state.s3.amazonaws.com/x\": the address must start "
       "with s3://"},
      {"S3://qvex-state",
       {},
       "invalid state store \"S3://qvex-state\": the address must start "
       "with s3://"},
      {"s3://", {}, "invalid state store \"s3://\": no bucket name"},
      {"s3:///qvex", {}, "invalid state store \"s3:///qvex\": no bucket name"},
      {"s3://ab",
       {},
       "invalid state store \"s3://ab\": bucket name \"ab\" must be 3 to 63 "
       "characters long"},
      {"s3://Qvex-State",
       {},
       "invalid state store \"s3://Qvex-State\": bucket name \"Qvex-State\" may only hold "
       "lowercase letters, digits, dots and hyphens"},
      {"s3://user@qvex-state/x",
       {},
       "invalid state store \"s3://user@qvex-state/x\": bucket name \"user@qvex-state\" may only "
       "hold lowercase letters, digits, dots and hyphens"},
      {"s3://qvex-state-/x",
       {},
       "invalid state store \"s3://qvex-state-/x\": bucket name \"qvex-state-\" must start and "
       "end with a letter or a digit"},
      {"s3://10.1.2.3/x",
       {},
       "invalid state store \"s3://10.1.2.3/x\": bucket name \"10.1.2.3\" must not be an IP "
       "address"},
      {"s3://qvex-state/a/../b",
       {},
       "invalid state store \"s3://qvex-state/a/../b\": the prefix must not hold \"..\" segments"},
      {"s3://qvex-state/..",
       {},
       "invalid state store \"s3://qvex-state/..\": the prefix must not hold \"..\" segments"},
      {"s3://qvex-state/a/./b",
       {},
       "invalid state store \"s3://qvex-state/a/./b\": the prefix must not hold \".\" segments"},
      {"s3://qvex-state/a//b",
       {},
       "invalid state store \"s3://qvex-state/a//b\": the prefix must not hold empty segments "
       "(\"//\")"},
      {"s3://qvex-state//",
       {},
       "invalid state store \"s3://qvex-state//\": the prefix must not hold empty segments "
       "(\"//\")"},
      {"s3://qvex-state/a//",
       {},
       "invalid state store \"s3://qvex-state/a//\": the prefix must not hold empty segments "
       "(\"//\")"},
      {"s3://qvex-state/a\nb",
       {},
       "invalid state store \"s3://qvex-state/a\\nb\": the prefix must not hold control "
       "characters"},
      {"s3://qvex-state/a\x7f",
       {},
       "invalid state store \"s3://qvex-state/a\\x7f\": the prefix must not hold control "
       "characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseStateStore(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << got->Bucket << " " << got->Prefix;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qvex::aws
