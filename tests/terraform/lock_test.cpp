// Terraform's report of a held state lock, read and retold; and version comparison.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/source_dir.h"
#include "terraform/terraform.h"

namespace qvex::terraform {
namespace {

// Terraform 1.11's standard error when the S3 backend's lock file is held (colours and frame as
// it prints them without a terminal).
std::string recordedLockReport() {
  // A missing file yields an empty string here, which the first test catches by looking for "Lock
  // Info:" before it parses.
  std::ifstream in(::qvex::testing::SourceDir() + "/tests/data/terraform/lock_error.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LockInfo, ReadFromTerraformsReport) {
  const std::string report = recordedLockReport();
  ASSERT_NE(report.find("Lock Info:"), std::string::npos);
  auto lock = ParseLockInfo(report);
  ASSERT_TRUE(lock);
  // The values must come out bare, without the colour codes and frame around them, since the id is
  // later pasted into a command.
  EXPECT_EQ(lock->id, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(lock->path, "bkt1/qvex/c1/qvex.tfstate");
  EXPECT_EQ(lock->operation, "OperationTypeApply");
  EXPECT_EQ(lock->who, "ann@laptop");
  EXPECT_EQ(lock->version, "1.11.4");
  EXPECT_EQ(lock->created, "2026-12-18 06:00:00.123456789 +0000 UTC");

  // The same without colours or frame (-no-color, or a later layout).
  auto plain = ParseLockInfo(
      "Error: Error acquiring the state lock\n\nLock Info:\n  ID:        abc\n  Path: p\n"
      "  Operation: OperationTypePlan\n  Who: bo@ci\n  Created: then\n  Info:\n\nTerraform "
      "acquires a state lock\n");
  // Here the padding after "ID:" varies and "Info:" has no value; neither may disturb the other
  // fields.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, "abc");
  EXPECT_EQ(plain->who, "bo@ci");
  EXPECT_EQ(plain->operation, "OperationTypePlan");
}

TEST(LockInfo, NothingWithoutTheLockReport) {
  // The lock error and its info block must both be present, so each of the last two inputs
  // supplies just one of them.
  for (const char* output : {
           "",
           "Error: Unsupported block type\n",
           // A Lock Info that belongs to no lock error.
           "Lock Info:\n  ID: abc\n",
           // The error without its block.
           "Error: Error acquiring the state lock\n\nError message: timeout\n",
       }) {
    EXPECT_FALSE(ParseLockInfo(output)) << output;
  }
}

TEST(LockInfo, TheErrorSaysWhoSinceWhenAndHowToRelease) {
  auto lock = ParseLockInfo(recordedLockReport());
  ASSERT_TRUE(lock);
  // The directory contains a space to prove that the suggested command quotes it. The message also
  // turns OperationTypeApply into "apply" and takes the module name from the last path part,
  // without ".state".
  base::Error err = StateLockedError("/home/o p/.qvex/c1/qvex-iam.state", *lock);
  EXPECT_EQ(err.message(),
            "the Terraform state of module \"qvex-iam\" is locked by ann@laptop since 2026-12-18 "
            "06:00:00.123456789 +0000 UTC for apply; wait for that run to end, or, if it died, "
            "release the lock with: terraform -chdir='/home/o p/.qvex/c1/qvex-iam.state' "
            "force-unlock 11111111-2222-3333-4444-555555555555 (releasing a lock deletes its "
            "object: it needs s3:DeleteObject on the state store's objects)");
  // Code that handles the error can reach the directory and lock through this detail instead of
  // the text.
  const auto* detail = base::errors::as<StateLocked>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->moduleDir, "/home/o p/.qvex/c1/qvex-iam.state");
  EXPECT_EQ(detail->lock.id, lock->id);
}

TEST(Version, OlderComparesDottedNumbers) {
  // Parts compare as numbers, not text: 1.9.9 is older than 1.11.0 because 9 is less than 11. A
  // missing part counts as zero, so 1.11 equals 1.11.0, and a leading "v" is ignored. A
  // pre-release comes before its own release, so 1.11.0-beta1 is older than 1.11.0 while
  // 1.11.1-rc1 is not. A version that can't be read, such as an empty one or 1..0, counts as
  // older.
  struct Case {
    const char* version;
    const char* minimum;
    bool older;
  } cases[] = {
      {"1.11.0", "1.11.0", false},     {"1.11.4", "1.11.0", false},
      {"1.10.5", "1.11.0", true},      {"1.9.9", "1.11.0", true},
      {"2.0.0", "1.11.0", false},      {"1.11", "1.11.0", false},
      {"v1.12.1", "1.11.0", false},    {"1.11.0-beta1", "1.11.0", true},
      {"1.11.1-rc1", "1.11.0", false}, {"", "1.11.0", true},
      {"1.x.0", "1.11.0", true},       {"1..0", "1.11.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionOlder(c.version, c.minimum), c.older) << c.version << " vs " << c.minimum;
  }
}

}  // namespace
}  // namespace qvex::terraform
