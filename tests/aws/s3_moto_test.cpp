// The S3 calls against moto (tests/aws/data/s3_scenario.json: the bucket qvex-state in us-east-1
// and qvex-state-eu in eu-west-2), reached through AWS_ENDPOINT_URL_S3 and so addressed in path
// style. Each test works under its own key prefix, so that they share one moto.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "aws/protocol.h"
#include "aws/s3.h"
#include "aws/session.h"
#include "aws_test_env.h"
#include "moto_fixture.h"
#include "support/source_dir.h"

namespace qvex::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr std::string_view kBucket = "qvex-state";

class S3MotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto =
        new testing::MotoProcess(::qvex::testing::SourceDir() + "/tests/aws/data/s3_scenario.json");
  }
  static void TearDownTestSuite() {
    delete moto;
    moto = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(moto->ok());
    moto->useIn(env, home.path(), "AWS_ENDPOINT_URL_S3");
    auto r = InitClient(moto->region, "", {}, {}, {}, false, base::Logger());
    ASSERT_TRUE(r) << r.error().message();
    session = std::move(*r);
  }

  // The APIError an S3 failure carries, with the operation and status it must have.
  static void expectAPIError(const base::Error& err, std::string_view operation, long status,
                             std::string_view code) {
    const APIError* e = base::errors::as<APIError>(err);
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->service, "S3");
    EXPECT_EQ(e->operation, operation);
    EXPECT_EQ(e->httpStatus, status);
    EXPECT_EQ(e->code, code) << err.message();
    EXPECT_TRUE(isErrorCode(err, code));
  }

  static testing::MotoProcess* moto;
  testing::CleanAWSEnv env;
  testing::TempDir home;
  Client session;
  base::Context ctx = base::Context::background();
};

testing::MotoProcess* S3MotoTest::moto = nullptr;

TEST_F(S3MotoTest, ConditionalWritesLetOnlyTheExpectedVersionBeReplaced) {
  const std::string key = "cond/product/terraform.tfstate";
  auto created = S3PutObject(ctx, session.S3, kBucket, key, "v1", S3PutCondition::IfNoneMatch());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_THAT(*created, MatchesRegex("\"[0-9a-f]{32}\""));

  // Create-only on a key that holds an object.
  auto again = S3PutObject(ctx, session.S3, kBucket, key, "other", S3PutCondition::IfNoneMatch());
  ASSERT_FALSE(again);
  expectAPIError(again.error(), "PutObject", 412, "PreconditionFailed");
  EXPECT_TRUE(IsS3ConditionFailed(again.error()));
  EXPECT_THAT(again.error().message(),
              StartsWith("operation error S3: PutObject, https response error StatusCode: 412"));

  auto replaced =
      S3PutObject(ctx, session.S3, kBucket, key, "v2", S3PutCondition::IfMatch(*created));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_NE(*replaced, *created);

  // The version this writer read is gone: its write must not land.
  auto stale = S3PutObject(ctx, session.S3, kBucket, key, "v3", S3PutCondition::IfMatch(*created));
  ASSERT_FALSE(stale);
  expectAPIError(stale.error(), "PutObject", 412, "PreconditionFailed");
  EXPECT_TRUE(IsS3ConditionFailed(stale.error()));

  auto got = S3GetObject(ctx, session.S3, kBucket, key);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Body, "v2");
  EXPECT_EQ(got->ETag, *replaced);

  // Replace-only on a key that holds nothing, and a plain write that takes whatever is there.
  auto missing =
      S3PutObject(ctx, session.S3, kBucket, "cond/none", "x", S3PutCondition::IfMatch(*replaced));
  ASSERT_FALSE(missing);
  expectAPIError(missing.error(), "PutObject", 404, "NoSuchKey");
  EXPECT_FALSE(IsS3ConditionFailed(missing.error()));
  auto plain = S3PutObject(ctx, session.S3, kBucket, key, "v4", S3PutCondition::None());
  ASSERT_TRUE(plain) << plain.error().message();
}

TEST_F(S3MotoTest, ObjectsRoundTripAndDeleteWithKeysThatNeedEncoding) {
  // Blanks, '+', '$', '%', a non-ASCII letter and nested directories: encoded per segment.
  const std::string key = "rt/dir one/a+b$c%d/\xc3\xa9t\xc3\xa9 main.tf";
  const std::string body = std::string("terraform {}\n\0binary\xff", 22);
  auto put = S3PutObject(ctx, session.S3, kBucket, key, body, S3PutCondition::None());
  ASSERT_TRUE(put) << put.error().message();

  auto got = S3GetObject(ctx, session.S3, kBucket, key);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Body, body);
  EXPECT_EQ(got->ETag, *put);

  auto listed = S3ListObjectsV2(ctx, session.S3, kBucket, "rt/");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Key, key);

  ASSERT_TRUE(S3DeleteObject(ctx, session.S3, kBucket, key));
  auto gone = S3GetObject(ctx, session.S3, kBucket, key);
  ASSERT_FALSE(gone);
  expectAPIError(gone.error(), "GetObject", 404, "NoSuchKey");
  EXPECT_THAT(gone.error().message(), HasSubstr("NoSuchKey: The specified key does not exist."));
  // Deleting what is not there succeeds, as in S3.
  auto twice = S3DeleteObject(ctx, session.S3, kBucket, key);
  EXPECT_TRUE(twice) << twice.error().message();
}

TEST_F(S3MotoTest, ListingFollowsContinuationTokensUnderThePrefixOnly) {
  std::vector<std::string> keys;
  std::vector<std::string> etags;
  for (int i = 0; i < 7; ++i) {
    keys.push_back("list/m" + std::to_string(i) + ".tf");
    auto put = S3PutObject(ctx, session.S3, kBucket, keys.back(), std::string(i + 1, 'x'),
                           S3PutCondition::None());
    ASSERT_TRUE(put) << put.error().message();
    etags.push_back(*put);
  }
  // Beside the prefix, though it starts with the same letters.
  ASSERT_TRUE(S3PutObject(ctx, session.S3, kBucket, "listing.tf", "", S3PutCondition::None()));

  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(5);
  auto listed = S3ListObjectsV2(ctx, session.S3, kBucket, "list/", /*pageSize=*/2);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ((*listed)[i].Key, keys[i]);
    EXPECT_EQ((*listed)[i].Size, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ((*listed)[i].ETag, etags[i]);
    EXPECT_GT((*listed)[i].LastModified, before);
  }

  auto none = S3ListObjectsV2(ctx, session.S3, kBucket, "nothing-here/");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(S3MotoTest, BucketRegionsAndMissingBuckets) {
  auto here = S3HeadBucket(ctx, session.S3, kBucket);
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_EQ(*here, "us-east-1");
  auto eu = S3HeadBucket(ctx, session.S3, "qvex-state-eu");
  ASSERT_TRUE(eu) << eu.error().message();
  EXPECT_EQ(*eu, "eu-west-2");

  // HEAD answers have no body: the status names the error.
  auto head = S3HeadBucket(ctx, session.S3, "qvex-nobody");
  ASSERT_FALSE(head);
  expectAPIError(head.error(), "HeadBucket", 404, "NotFound");
  auto get = S3GetObject(ctx, session.S3, "qvex-nobody", "a.tf");
  ASSERT_FALSE(get);
  expectAPIError(get.error(), "GetObject", 404, "NoSuchBucket");
  auto list = S3ListObjectsV2(ctx, session.S3, "qvex-nobody", "");
  ASSERT_FALSE(list);
  expectAPIError(list.error(), "ListObjectsV2", 404, "NoSuchBucket");
}

}  // namespace
}  // namespace qvex::aws
