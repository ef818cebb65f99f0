#include "aws/endpoints.h"

#include <gtest/gtest.h>

#include <functional>

namespace qvex::aws {
namespace {

TEST(DefaultEndpoint, FollowsThePartitionOfTheRegion) {
  struct Case {
    Service service;
    std::string region;
    std::string wantURL, wantSigningRegion, wantPartition;
  };
  const std::vector<Case> cases = {
      {Service::EC2, "us-east-1", "https://ec2.us-east-1.amazonaws.com", "us-east-1", "aws"},
      {Service::EKS, "eu-central-1", "https://eks.eu-central-1.amazonaws.com", "eu-central-1",
       "aws"},
      {Service::STS, "ap-southeast-2", "https://sts.ap-southeast-2.amazonaws.com", "ap-southeast-2",
       "aws"},
      {Service::IAM, "eu-west-3", "https://iam.amazonaws.com", "us-east-1", "aws"},
      {Service::EC2, "cn-northwest-1", "https://ec2.cn-northwest-1.amazonaws.com.cn",
       "cn-northwest-1", "aws-cn"},
      {Service::EKS, "cn-north-1", "https://eks.cn-north-1.amazonaws.com.cn", "cn-north-1",
       "aws-cn"},
      {Service::STS, "cn-northwest-1", "https://sts.cn-northwest-1.amazonaws.com.cn",
       "cn-northwest-1", "aws-cn"},
      {Service::IAM, "cn-northwest-1", "https://iam.cn-north-1.amazonaws.com.cn", "cn-north-1",
       "aws-cn"},
      {Service::EC2, "us-gov-east-1", "https://ec2.us-gov-east-1.amazonaws.com", "us-gov-east-1",
       "aws-us-gov"},
      {Service::STS, "us-gov-west-1", "https://sts.us-gov-west-1.amazonaws.com", "us-gov-west-1",
       "aws-us-gov"},
      {Service::IAM, "us-gov-east-1", "https://iam.us-gov.amazonaws.com", "us-gov-west-1",
       "aws-us-gov"},
      {Service::S3, "eu-west-1", "https://s3.eu-west-1.amazonaws.com", "eu-west-1", "aws"},
      {Service::S3, "cn-north-1", "https://s3.cn-north-1.amazonaws.com.cn", "cn-north-1", "aws-cn"},
      {Service::S3, "us-gov-west-1", "https://s3.us-gov-west-1.amazonaws.com", "us-gov-west-1",
       "aws-us-gov"},
      // Regions the table does not know yet still resolve in the aws partition.
      {Service::EKS, "xx-future-9", "https://eks.xx-future-9.amazonaws.com", "xx-future-9", "aws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ServiceID(c.service)) + " " + c.region);
    auto e = DefaultEndpoint(c.service, c.region);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e,
              (Endpoint{c.wantURL, c.wantSigningRegion, std::string(ServiceID(c.service)), false}));
    EXPECT_EQ(PartitionForRegion(c.region), c.wantPartition);
  }
}

TEST(DefaultEndpoint, RefusesRegionsThatAreNoHostLabel) {
  auto empty = DefaultEndpoint(Service::IAM, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "an AWS region is required, but was not found");
  for (const std::string& region : std::vector<std::string>{
           "evil.example.com/#", "us-east-1.attacker", "a b", std::string(64, 'a')}) {
    SCOPED_TRACE(region);
    auto e = DefaultEndpoint(Service::EC2, region);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("not a valid host name label"), std::string::npos);
  }
}

// A configuration with every source of an EC2 endpoint URL set, so that each case removes the
// ones above the source it expects.
Config allSources() {
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.Env = {{"AWS_ENDPOINT_URL_EC2", "http://env-ec2"}, {"AWS_ENDPOINT_URL", "http://env-global"}};
  cfg.ProfileProperties = {{"services", {"local", {}}},
                           {"endpoint_url", {"http://profile-global", {}}}};
  cfg.Files.Services["local"] = {{"ec2", {"", {{"endpoint_url", "http://section-ec2"}}}},
                                 {"iam", {"", {{"region", "no url here"}}}}};
  return cfg;
}

TEST(ResolveEndpoint, ConfiguredURLsWinInTheSDKsOrder) {
  struct Case {
    std::string name;
    Service service;
    std::function<void(Config&)> change;
    std::string wantURL;
  };
  const std::vector<Case> cases = {
      {"service variable first", Service::EC2, [](Config&) {}, "http://env-ec2"},
      {"then the services section", Service::EC2,
       [](Config& c) { c.Env.erase("AWS_ENDPOINT_URL_EC2"); }, "http://section-ec2"},
      {"a block without endpoint_url falls through to the global variable", Service::IAM,
       [](Config&) {}, "http://env-global"},
      {"other services' variables do not count", Service::STS,
       [](Config& c) { c.Env["AWS_ENDPOINT_URL_EKS"] = "http://env-eks"; }, "http://env-global"},
      {"S3 has a variable of its own", Service::S3,
       [](Config& c) { c.Env["AWS_ENDPOINT_URL_S3"] = "http://env-s3"; }, "http://env-s3"},
      {"S3 without one takes the global variable", Service::S3, [](Config&) {},
       "http://env-global"},
      {"then the profile's endpoint_url", Service::EKS, [](Config& c) { c.Env.clear(); },
       "http://profile-global"},
      {"a services section the profile does not name is not read", Service::EC2,
       [](Config& c) {
         c.Env.clear();
         c.ProfileProperties.erase("services");
       },
       "http://profile-global"},
      {"empty values count as unset", Service::EC2,
       [](Config& c) {
         c.Env = {{"AWS_ENDPOINT_URL_EC2", ""}, {"AWS_ENDPOINT_URL", ""}};
         c.Files.Services["local"]["ec2"].SubProperties["endpoint_url"] = "";
       },
       "http://profile-global"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = allSources();
    c.change(cfg);
    auto e = ResolveEndpoint(cfg, c.service);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, (Endpoint{c.wantURL, "eu-west-1", std::string(ServiceID(c.service)), true}));
  }
}

TEST(ResolveEndpoint, DefaultsWhenNothingIsConfiguredOrConfiguredURLsAreIgnored) {
  Config cfg = allSources();
  cfg.IgnoreConfiguredEndpointURLs = true;
  EXPECT_EQ(ConfiguredEndpointURL(cfg, Service::EC2), std::nullopt);
  auto ignored = ResolveEndpoint(cfg, Service::IAM);
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_EQ(*ignored, (Endpoint{"https://iam.amazonaws.com", "us-east-1", "iam", false}));

  Config none;
  none.Region = "cn-north-1";
  auto plain = ResolveEndpoint(none, Service::STS);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain,
            (Endpoint{"https://sts.cn-north-1.amazonaws.com.cn", "cn-north-1", "sts", false}));

  // No region and nothing configured: the endpoint stays unresolved.
  EXPECT_FALSE(ResolveEndpoint(Config{}, Service::EKS));
}

}  // namespace
}  // namespace qvex::aws
