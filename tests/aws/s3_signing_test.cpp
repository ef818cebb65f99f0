// S3 requests signed as the S3 client signs them (its addressing, its signing options), against
// AWS's published S3 examples in tests/data/sigv4_s3.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "aws/protocol.h"
#include "aws/s3.h"
#include "aws/sigv4.h"
#include "base/files.h"
#include "support/source_dir.h"

namespace qvex::aws {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  auto text = base::readFile(p.string());
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

TEST(S3SigningTest, PublishedExamples) {
  const fs::path dir = fs::path(::qvex::testing::SourceDir()) / "tests/data/sigv4_s3";
  const auto context = nlohmann::json::parse(readFile(dir / "context.json"));
  Credentials creds;
  creds.AccessKeyID = context["credentials"]["access_key_id"];
  creds.SecretAccessKey = context["credentials"]["secret_access_key"];
  const Endpoint endpoint{context["endpoint"], context["region"], context["service"], false};
  // 2013-05-24T00:00:00Z
  const auto time = std::chrono::system_clock::from_time_t(1369353600);
  ASSERT_EQ(amzDate(time), "20130524T000000Z");

  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (fs::exists(entry.path() / "request.json")) cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  ASSERT_EQ(cases.size(), 4u) << "the four examples of the S3 API reference";

  for (const fs::path& c : cases) {
    SCOPED_TRACE(c.filename().string());
    const auto in = nlohmann::json::parse(readFile(c / "request.json"));
    const S3Address address =
        AddressS3(endpoint, in["bucket"].get<std::string>(), in["key"].get<std::string>());
    SigningRequest req;
    req.method = in["method"];
    req.path = address.path;
    for (const auto& q : in["query"]) req.query.emplace_back(q[0], q[1]);
    req.headers.emplace_back("Host", address.hostPrefix + "s3.amazonaws.com");
    for (const auto& h : in["headers"]) req.headers.emplace_back(h[0], h[1]);
    req.body = in["body"];

    Signature s = signRequest(req, creds, signingOptionsFor(Service::S3, endpoint, time));
    EXPECT_EQ(s.canonicalRequest, readFile(c / "canonical-request.txt"));
    EXPECT_EQ(s.stringToSign, readFile(c / "string-to-sign.txt"));
    EXPECT_EQ(s.signature, readFile(c / "signature.txt"));
  }
}

}  // namespace
}  // namespace qvex::aws
