// Two operators' working copies of one installation kept in a store (moto, seeded with
// tests/aws/data/s3_scenario.json): module files put, brought down, replaced, refused and raced.
// Each test works under its own prefix, so that they share one moto.
#include "install/state_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "aws/aws_test_env.h"
#include "aws/fake_server.h"
#include "aws/moto_fixture.h"
#include "aws/s3.h"
#include "base/files.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace qvex::install {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kCluster = "demo";

class StoreSync : public ::testing::Test {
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
    moto->useIn(env, home.path(), "AWS_ENDPOINT_URL_S3");
    auto made = aws::InitClient(moto->region, "", {}, {}, {}, false, base::Logger());
    ASSERT_TRUE(made) << made.error().message();
    session = std::move(*made);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto opened = openStateStore(ctx, session, {"qvex-state", std::string("t/") + info->name()});
    ASSERT_TRUE(opened) << opened.error().message();
    site = std::move(*opened);
  }

  // An operator's cluster directory, with the product module's file written by the program.
  std::string alice() const { return home.path() + "/alice/demo"; }
  std::string bob() const { return home.path() + "/bob/demo"; }
  void writeModuleFile(const std::string& clusterDir, const std::string& text) const {
    std::filesystem::create_directories(clusterDir + "/qvex.state");
    ASSERT_TRUE(base::writeFileAtomic(clusterDir + "/qvex.state/main.tf", text));
  }
  std::string read(const std::string& path) const {
    auto text = base::readFile(path);
    return text ? *text : "<" + text.error().message() + ">";
  }
  base::Result<void> upload(const std::string& clusterDir) const {
    return uploadModuleFile(ctx, site, kCluster, clusterDir, "qvex.state");
  }
  base::Result<SyncResult> sync(const std::string& clusterDir, bool keepLocal = false) const {
    return syncFromStore(ctx, site, kCluster, clusterDir, "k8s", keepLocal);
  }

  static aws::testing::MotoProcess* moto;
  aws::testing::CleanAWSEnv env;
  ::qvex::testing::TempDir home;
  aws::Client session;
  StoreSite site;
  base::Context ctx = base::Context::background();
};

aws::testing::MotoProcess* StoreSync::moto = nullptr;

TEST_F(StoreSync, AFileWrittenByOneOperatorReachesTheOtherAndItsChangesFollow) {
  writeModuleFile(alice(), "module \"qvex\" {}\n");
  ASSERT_TRUE(upload(alice()));
  // The backend goes with the file: its state key beside the module's files in the store.
  EXPECT_THAT(
      read(alice() + "/qvex.state/backend.tf"),
      HasSubstr("key = \"t/" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "/demo/qvex.tfstate\""));

  auto first = sync(bob());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(first->changedDirs, ElementsAre(bob() + "/qvex.state"));
  EXPECT_EQ(read(bob() + "/qvex.state/main.tf"), "module \"qvex\" {}\n");
  EXPECT_EQ(read(bob() + "/qvex.state/backend.tf"), read(alice() + "/qvex.state/backend.tf"));

  // Nothing new: nothing changes, so no directory needs Terraform's init again.
  auto again = sync(bob());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->changedDirs.empty());

  // Alice's new version replaces Bob's copy, which he left as synced.
  writeModuleFile(alice(), "module \"qvex\" { v = 2 }\n");
  ASSERT_TRUE(upload(alice()));
  auto changed = sync(bob());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_THAT(changed->changedDirs, ElementsAre(bob() + "/qvex.state"));
  EXPECT_EQ(read(bob() + "/qvex.state/main.tf"), "module \"qvex\" { v = 2 }\n");
}

TEST_F(StoreSync, AHandEditIsRefusedUnlessTheCommandRewritesTheFile) {
  writeModuleFile(alice(), "v1\n");
  ASSERT_TRUE(upload(alice()));
  ASSERT_TRUE(sync(bob()));
  writeModuleFile(bob(), "edited by hand\n");
  writeModuleFile(alice(), "v2\n");
  ASSERT_TRUE(upload(alice()));

  auto refused = sync(bob());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("was changed here since the last sync"));
  EXPECT_EQ(read(bob() + "/qvex.state/main.tf"), "edited by hand\n");

  // --override-existing-params: the local file stays, and the command's rewrite replaces the
  // store's current copy.
  ASSERT_TRUE(sync(bob(), true));
  EXPECT_EQ(read(bob() + "/qvex.state/main.tf"), "edited by hand\n");
  writeModuleFile(bob(), "v3 by the command\n");
  auto replaced = upload(bob());
  ASSERT_TRUE(replaced) << replaced.error().message();
  auto stored =
      aws::S3GetObject(ctx, site.s3, "qvex-state", moduleFileKey(site, kCluster, "qvex.state"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Body, "v3 by the command\n");
}

TEST_F(StoreSync, AWriteOverAVersionItNeverSawFailsAndChangesNothing) {
  writeModuleFile(alice(), "v1\n");
  ASSERT_TRUE(upload(alice()));
  ASSERT_TRUE(sync(bob()));
  writeModuleFile(alice(), "v2 by alice\n");
  ASSERT_TRUE(upload(alice()));

  // Bob's run read v1; its write must not land over Alice's v2.
  writeModuleFile(bob(), "v2 by bob\n");
  auto raced = upload(bob());
  ASSERT_FALSE(raced);
  EXPECT_THAT(raced.error().message(),
              HasSubstr("was changed in the state store by someone else since this run read it; "
                        "run again"));
  auto stored =
      aws::S3GetObject(ctx, site.s3, "qvex-state", moduleFileKey(site, kCluster, "qvex.state"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Body, "v2 by alice\n");
}

TEST_F(StoreSync, OnlyModuleFilesOfTheProgramsDirectoriesComeDown) {
  const std::string prefix = clusterKeyPrefix(site, kCluster);
  // Names another operator or a hostile writer may leave: none is a module the program writes
  // for this run, so none becomes a directory in which Terraform would be initialised.
  const std::string tooLong = "infra-" + std::string(300, 'x');
  const std::vector<std::string> others = {
      prefix + "elsewhere/main.tf", prefix + "infra-../main.tf", prefix + "infra-evil/main.tf",
      prefix + tooLong + "/main.tf", prefix + "qvex-iam/other.tf"};
  for (const std::string& key : others) {
    ASSERT_TRUE(aws::S3PutObject(ctx, site.s3, "qvex-state", key, "x\n", {}));
  }
  for (const std::string& key : {prefix + "qvex.tfstate", prefix + "infra-k8s/main.tf"}) {
    ASSERT_TRUE(aws::S3PutObject(ctx, site.s3, "qvex-state", key, "x\n", {}));
  }
  auto synced = sync(bob());
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_THAT(synced->changedDirs, ElementsAre(bob() + "/infra-k8s.state"));
  std::vector<std::string> ignored = others;
  std::sort(ignored.begin(), ignored.end());
  EXPECT_EQ(synced->ignoredKeys, ignored);
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(bob())) {
    if (entry.is_directory()) made.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(made, ElementsAre("infra-k8s.state"));
}

TEST_F(StoreSync, TheBucketsRegionIsTheBackendsAndAnUnknownBucketIsNamed) {
  auto eu = openStateStore(ctx, session, {"qvex-state-eu", "qvex"});
  ASSERT_TRUE(eu) << eu.error().message();
  EXPECT_EQ(eu->region, "eu-west-2");
  EXPECT_EQ(eu->s3.Endpoint->SigningRegion, "eu-west-2");
  EXPECT_TRUE(eu->usePathStyle);  // moto is a configured endpoint
  const render::BackendParams backend = backendFor(*eu, "demo", "infra-k8s.state");
  EXPECT_EQ(backend.Key, "qvex/demo/infra-k8s.tfstate");
  EXPECT_EQ(backend.Region, "eu-west-2");

  auto missing = openStateStore(ctx, session, {"no-such-bucket", "qvex"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("\"no-such-bucket\" does not exist"));
}

// What moto never answers: a bucket this identity may not use, and one that cannot be reached.
TEST(StoreOpening, ForbiddenAndFailingBucketsSayWhatToDo) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {403,
       "this AWS identity may not use the state store's bucket \"qvex-state\"; it needs "
       "s3:ListBucket on the bucket and s3:GetObject, s3:PutObject and s3:DeleteObject on its "
       "objects"},
      {500,
       "failed to reach the state store's bucket \"qvex-state\" (check the network and the S3 "
       "endpoint, then run again; nothing was changed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    aws::testing::FakeServer server(
        [&](const httplib::Request&, httplib::Response& res, int) { res.status = c.status; });
    aws::testing::CleanAWSEnv env;
    ::qvex::testing::TempDir home;
    env.set("HOME", home.path());
    env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.set("AWS_SECRET_ACCESS_KEY", "secret");
    env.set("AWS_ENDPOINT_URL_S3", server.url());
    auto session = aws::InitClient("us-east-1", "", {}, {}, {}, false, base::Logger());
    ASSERT_TRUE(session) << session.error().message();
    session->S3.Retry.MaxBackoff = std::chrono::milliseconds(1);
    auto opened = openStateStore(base::Context::background(), *session, {"qvex-state", "qvex"});
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().message(), ::testing::StartsWith(c.want));
  }
}

}  // namespace
}  // namespace qvex::install
