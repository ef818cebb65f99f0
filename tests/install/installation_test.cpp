// Whose an installation is: its record, the check of a run against it in the cluster directory
// and in a store (moto), and the adoption of an installation made before records existed.
#include "install/installation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "aws/arn.h"
#include "aws/aws_test_env.h"
#include "aws/moto_fixture.h"
#include "aws/protocol.h"
#include "aws/s3.h"
#include "base/files.h"
#include "install/state_store.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace qvex::install {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const InstallationIdentity kEast{"111111111111", "us-east-1", "demo"};

// A state as Terraform writes it, with one resource attribute and one output naming arn.
std::string stateNaming(const std::string& arn) {
  return R"({"version": 4, "outputs": {"arn": {"value": ")" + arn +
         R"(", "type": "string"}}, "resources": [{"instances": [{"attributes": {"id": "x",
         "tags": {"Owner": ")" +
         arn + R"("}}}]}]})";
}

TEST(ARN, PartsAndNonARNs) {
  auto role = aws::ParseARN("arn:aws:iam::111111111111:role/demo-qvex-controller");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->service, "iam");
  EXPECT_EQ(role->region, "");
  EXPECT_EQ(role->account, "111111111111");
  EXPECT_EQ(role->resource, "role/demo-qvex-controller");
  auto logs = aws::ParseARN("arn:aws-cn:logs:cn-north-1:2:log-group:a:*");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->partition, "aws-cn");
  EXPECT_EQ(logs->resource, "log-group:a:*");
  for (const char* text : {"", "arn:aws:iam", "arn::iam::1:x", "arn:aws::r:1:x", "ARN:aws:s3:::b",
                           "i-0123456789abcdef0"}) {
    EXPECT_FALSE(aws::ParseARN(text)) << text;
  }
}

TEST(InstallationRecord, RoundTripsAndRefusesWhatIsNotARecord) {
  const InstallationRecord record = newInstallationRecord(kEast);
  EXPECT_EQ(record.id.size(), 32u);
  EXPECT_NE(newInstallationRecord(kEast).id, record.id);
  auto back = decodeInstallationRecord(encodeInstallationRecord(record), "r");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->identity, kEast);
  EXPECT_EQ(back->id, record.id);
  for (const char* text :
       {"", "[]", R"({"account": "1", "region": "r", "cluster": "c"})",
        R"({"account": 1, "region": "r", "cluster": "c", "installation": "i"})"}) {
    auto bad = decodeInstallationRecord(text, "/x/.installation.json");
    ASSERT_FALSE(bad) << text;
    EXPECT_THAT(bad.error().message(),
                StartsWith("the installation record \"/x/.installation.json\" is unreadable: "));
  }
}

// The cluster directory alone: the record, a state of an earlier version, or nothing.
class LocalCheck : public ::testing::Test {
 protected:
  std::string dir() const { return home.path() + "/demo"; }
  base::Result<CheckedInstallation> check(const InstallationIdentity& run,
                                          bool regionOption = true) const {
    return checkInstallation(ctx, run, dir(), nullptr, {.regionOption = regionOption});
  }
  void writeRecord(const InstallationIdentity& identity) const {
    home.write("demo/" + std::string(kInstallationRecordFile),
               encodeInstallationRecord({identity, "0123456789abcdef0123456789abcdef"}));
  }

  ::qvex::testing::TempDir home;
  base::Context ctx = base::Context::background();
};

TEST_F(LocalCheck, ARecordOfAnotherRegionOrAccountIsRefusedNamingBothSidesAndTheWayOn) {
  writeRecord(kEast);
  const std::string before = *base::readFile(dir() + "/" + kInstallationRecordFile);
  auto west = check({"111111111111", "us-west-2", "demo"});
  ASSERT_FALSE(west);
  EXPECT_EQ(west.error().message(),
            "cluster \"demo\" in " + dir() +
                " is the installation of account 111111111111, region us-east-1; this run acts in "
                "account 111111111111, region us-west-2, so nothing was changed: to work on that "
                "installation, run with --region us-east-1; to install cluster \"demo\" of "
                "account 111111111111, region us-west-2 as well, give it its own configuration "
                "root (run it with another HOME)");

  // A command without --region, in another account too.
  auto other = check({"222222222222", "eu-west-1", "demo"}, false);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(),
              HasSubstr("to work on that installation, set its region us-east-1 (AWS_REGION, or "
                        "the region of the profile in use) and use credentials of account "
                        "111111111111 (--aws-profile, or AWS_PROFILE);"));
  auto account = check({"222222222222", "us-east-1", "demo"});
  ASSERT_FALSE(account);
  EXPECT_THAT(account.error().message(),
              HasSubstr("to work on that installation, use credentials of account 111111111111"));
  EXPECT_EQ(*base::readFile(dir() + "/" + kInstallationRecordFile), before);

  auto same = check(kEast);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->localRecorded);
  EXPECT_EQ(same->record.id, "0123456789abcdef0123456789abcdef");
}

TEST_F(LocalCheck, AnInstallationWithoutRecordIsAdoptedOnlyWhenItsStatesAgree) {
  struct Case {
    std::string arn;
    bool adopted;
  };
  const Case cases[] = {
      {"arn:aws:iam::111111111111:role/demo-qvex-controller", true},
      {"arn:aws:eks:us-east-1:111111111111:cluster/demo", true},
      {"arn:aws:s3:::some-bucket", true},  // names neither account nor region
      {"arn:aws:iam::222222222222:role/demo-qvex-controller", false},
      {"arn:aws:ec2:us-west-2:111111111111:instance/i-0123", false},
      {"arn:aws:eks:eu-west-1:111111111111:cluster/demo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arn);
    std::filesystem::remove_all(dir());
    home.write("demo/qvex-iam.state/terraform.tfstate", stateNaming(c.arn));
    auto checked = check(kEast);
    ASSERT_EQ(checked.has_value(), c.adopted) << (checked ? "" : checked.error().message());
    if (c.adopted) {
      EXPECT_FALSE(checked->localRecorded);
      EXPECT_EQ(checked->record.identity, kEast);
      continue;
    }
    EXPECT_THAT(
        checked.error().message(),
        StartsWith("the Terraform state of module \"qvex-iam\" in " + dir() + " names " + c.arn +
                   ", and cluster \"demo\" in " + dir() + " is the installation of account "));
    EXPECT_FALSE(std::filesystem::exists(dir() + "/" + kInstallationRecordFile));
  }
}

TEST_F(LocalCheck, TheRecordIsKeptWhereTheInstallationExistsOrIsCreated) {
  auto none = check(kEast);
  ASSERT_TRUE(none);
  ASSERT_TRUE(recordInstallation(ctx, *none, dir(), nullptr, false, {}));
  EXPECT_FALSE(std::filesystem::exists(dir())) << "a run that creates nothing records nothing";
  ASSERT_TRUE(recordInstallation(ctx, *none, dir(), nullptr, true, {}));
  auto kept = check(kEast);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->localRecorded);
  EXPECT_EQ(kept->record.id, none->record.id);
  EXPECT_FALSE(check({"111111111111", "us-west-2", "demo"}));
}

// The store's record, beside a cluster directory. Each test works under its own prefix, so that
// they share one moto.
class StoreCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto = new aws::testing::MotoProcess(::qvex::testing::SourceDir() +
                                         "/tests/aws/data/s3_scenario.json");
  }
  static void TearDownTestSuite() {
    delete moto;
    moto = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(moto->ok());
    moto->useIn(env, home.path());
    auto made = aws::InitClient(moto->region, "", {}, {}, {}, false, base::Logger());
    ASSERT_TRUE(made) << made.error().message();
    session = std::move(*made);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto opened = openStateStore(ctx, session, {"qvex-state", std::string("t/") + info->name()});
    ASSERT_TRUE(opened) << opened.error().message();
    site = std::move(*opened);
    east = {"123456789012", moto->region, "demo"};
  }

  std::string dir(const std::string& who) const { return home.path() + "/" + who + "/demo"; }
  base::Result<CheckedInstallation> check(const std::string& who,
                                          const InstallationIdentity& run) const {
    return checkInstallation(ctx, run, dir(who), &site, {.regionOption = true});
  }
  void put(const std::string& rel, const std::string& body) const {
    ASSERT_TRUE(aws::S3PutObject(ctx, site.s3, "qvex-state", clusterKeyPrefix(site, "demo") + rel,
                                 body, aws::S3PutCondition::None()));
  }

  static aws::testing::MotoProcess* moto;
  aws::testing::CleanAWSEnv env;
  ::qvex::testing::TempDir home;
  aws::Client session;
  StoreSite site;
  InstallationIdentity east;
  base::Context ctx = base::Context::background();
};

aws::testing::MotoProcess* StoreCheck::moto = nullptr;

TEST_F(StoreCheck, TheRunsAccountComesFromSTSWhereEKSKnowsNoSuchCluster) {
  auto run = resolveRunIdentity(ctx, session, "demo", std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->identity, east);
  ASSERT_FALSE(run->clusterAnswer);
  EXPECT_TRUE(aws::isErrorCode(run->clusterAnswer.error(), "ResourceNotFoundException"));
}

TEST_F(StoreCheck, ARunWithoutRegionIsToldHowToSetOne) {
  aws::Client noRegion = session;
  noRegion.Region.clear();
  auto run = resolveRunIdentity(ctx, noRegion, "demo", std::chrono::seconds(30));
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(),
              StartsWith("failed to identify the AWS region this run acts in: none is set; give "
                         "--region where the command has it, or set AWS_REGION"));
}

TEST_F(StoreCheck, TheFirstOperatorRecordsTheSecondOfAnotherRegionIsRefused) {
  auto alice = check("alice", east);
  ASSERT_TRUE(alice) << alice.error().message();
  ASSERT_TRUE(recordInstallation(ctx, *alice, dir("alice"), &site, true, {}));
  auto stored = readStoredInstallationRecord(ctx, site, "demo");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->id, alice->record.id);

  const InstallationIdentity west{"123456789012", "us-west-2", "demo"};
  auto bob = check("bob", west);
  ASSERT_FALSE(bob);
  EXPECT_THAT(
      bob.error().message(),
      StartsWith("cluster \"demo\" in the state store s3://qvex-state/" + site.address.Prefix +
                 " is the installation of account 123456789012, "
                 "region " +
                 moto->region +
                 "; this run acts in account 123456789012, "
                 "region us-west-2"));
  EXPECT_THAT(bob.error().message(), HasSubstr("give it its own prefix in the store (--state-store "
                                               "s3://qvex-state/OTHER-PREFIX)"));
  EXPECT_FALSE(std::filesystem::exists(dir("bob")));

  // Bob of the same account and region joins the installation under its id.
  auto joined = check("bob", east);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->record.id, alice->record.id);
}

TEST_F(StoreCheck, ARecordWrittenMeanwhileByAnotherRegionStopsTheSecondWriter) {
  auto alice = check("alice", east);
  auto bob = check("bob", {"123456789012", "us-west-2", "demo"});
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(recordInstallation(ctx, *alice, dir("alice"), &site, true, {}));
  auto late = recordInstallation(ctx, *bob, dir("bob"), &site, true, {});
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), HasSubstr("is the installation of account 123456789012, "
                                                "region " +
                                                moto->region));
  EXPECT_FALSE(std::filesystem::exists(dir("bob")));
}

TEST_F(StoreCheck, AStorePrefixOfAnEarlierVersionIsAdoptedOrRefusedByItsStates) {
  put("qvex-iam.tfstate", stateNaming("arn:aws:iam::123456789012:role/demo-qvex-worker"));
  auto adopted = check("bob", east);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_TRUE(adopted->storeHasObjects);
  EXPECT_FALSE(adopted->storeRecorded);
  // A command that only reads records it there too, since the installation exists there.
  ASSERT_TRUE(recordInstallation(ctx, *adopted, dir("bob"), &site, false, {}));
  auto stored = readStoredInstallationRecord(ctx, site, "demo");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->identity, east);

  ASSERT_TRUE(aws::S3DeleteObject(ctx, site.s3, "qvex-state",
                                  clusterKeyPrefix(site, "demo") + kInstallationRecordObject));
  put("qvex.tfstate", stateNaming("arn:aws:ec2:eu-west-1:123456789012:instance/i-0123"));
  auto refused = check("carol", east);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("the Terraform state of module \"qvex\" in the state store "
                         "s3://qvex-state/" +
                         site.address.Prefix +
                         " names arn:aws:ec2:eu-west-1:123456789012:instance/i-0123, and "));
}

}  // namespace
}  // namespace qvex::install
