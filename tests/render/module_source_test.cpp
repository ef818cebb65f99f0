#include "render/module_source.h"

#include <gtest/gtest.h>

namespace qvex::render {
namespace {

TEST(ModuleSource, DownloadURLsNameEachArchiveInTheBucket) {
  ModuleDownloadURLs urls = ComputeModuleDownloadURLs("bucket.example.com", "0.0.15");
  EXPECT_EQ(urls.qvexModuleDownloadURL, "s3::https://bucket.example.com/qvex-0.0.15.tar.gz");
  EXPECT_EQ(urls.iamModuleDownloadURL, "s3::https://bucket.example.com/qvex-iam-0.0.15.tar.gz");
  EXPECT_EQ(urls.qkarpenterModuleDownloadURL,
            "s3::https://bucket.example.com/qkarpenter-0.0.15.tar.gz");
  EXPECT_EQ(urls.infraEKSModuleDownloadURL,
            "s3::https://bucket.example.com/infra-eks-0.0.15.tar.gz");
  EXPECT_EQ(urls.of(Module::QVEX), urls.qvexModuleDownloadURL);
  EXPECT_EQ(urls.of(Module::IAM), urls.iamModuleDownloadURL);
  EXPECT_EQ(urls.of(Module::InfraEKS), urls.infraEKSModuleDownloadURL);
  EXPECT_EQ(urls.of(Module::QKarpenter), urls.qkarpenterModuleDownloadURL);
}

TEST(ModuleSource, LocalDirectoryWinsOverTheDownloadURL) {
  const std::string url = "s3::https://bucket.example.com/qvex-iam-0.0.15.tar.gz";
  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      {"", url},
      {"/opt/modules", "/opt/modules/qvex-iam-0.0.15.tar.gz"},
      {"/opt/modules/", "/opt/modules/qvex-iam-0.0.15.tar.gz"},
      {"/opt//x/./../modules", "/opt/modules/qvex-iam-0.0.15.tar.gz"},
      {"/", "/qvex-iam-0.0.15.tar.gz"},
      {"/../modules", "/modules/qvex-iam-0.0.15.tar.gz"},
      {"modules", "modules/qvex-iam-0.0.15.tar.gz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModuleSource(Module::IAM, c.dir, "0.0.15", url), c.want) << "dir " << c.dir;
  }
  EXPECT_EQ(ModuleSource(Module::QVEX, "/m", "dev", ""), "/m/qvex-dev.tar.gz");
  EXPECT_EQ(ModuleSource(Module::InfraEKS, "/m", "dev", ""), "/m/infra-eks-dev.tar.gz");
  EXPECT_EQ(ModuleSource(Module::QKarpenter, "/m", "dev", ""), "/m/qkarpenter-dev.tar.gz");
}

}  // namespace
}  // namespace qvex::render
