#include "product/manifest.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "build_info.h"

namespace qvex::product {
namespace {

const char* const kRegions[] = {"us-east-1",    "us-east-2",  "us-west-1",      "us-west-2",
                                "eu-central-1", "eu-west-1",  "eu-west-2",      "eu-west-3",
                                "ca-central-1", "ap-south-1", "ap-southeast-1", "ap-southeast-2"};

base::Result<Manifest> decode(const std::string& text) {
  std::istringstream in(text);
  return NewManifest(in);
}

TEST(Manifest, BuiltInManifestCoversTheReleaseRegions) {
  auto m = decode(build::kManifestJSON);
  ASSERT_TRUE(m) << m.error().message();
  const std::regex snapshot("snap-[0-9a-f]{17}");
  for (const auto* map : {&m->Snapshots.Ubuntu, &m->Snapshots.K8s}) {
    EXPECT_EQ(map->size(), std::size(kRegions));
    for (const char* region : kRegions) {
      auto it = map->find(region);
      ASSERT_NE(it, map->end()) << region;
      EXPECT_TRUE(std::regex_match(it->second, snapshot)) << it->second;
    }
  }
  EXPECT_TRUE(std::regex_match(m->Release, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << m->Release;
  EXPECT_TRUE(std::regex_match(
      m->PLTVersion,
      std::regex(R"([a-z][a-z-]*-\d+\.\d+\.\d+-\d{4}\.\d\d\.\d\d\.\d{4}\.[0-9a-f]{7}\.\w+)")))
      << m->PLTVersion;
  EXPECT_TRUE(std::regex_match(m->NsurgeVersion, std::regex(R"(nsurge-\d+\.\d+\.\d+)")));
  EXPECT_EQ(m->NsurgeVersionPrefix, m->NsurgeVersion.substr(0, m->NsurgeVersion.rfind('.')));
  EXPECT_FALSE(m->ArbiterVersion.empty());
}

TEST(Manifest, DecodingCases) {
  // Unknown keys are ignored; what follows the first value is not read.
  auto m = decode(R"({"Q-VexRelease":"1.2.3.4","extra":{"x":[1]},
                      "Snapshots":{"ubuntu":{"r1":"snap-1"},"k8s-129":{"r1":"snap-2"},"other":{}}}
                     this is not JSON)");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Release, "1.2.3.4");
  EXPECT_EQ(m->Snapshots.Ubuntu.at("r1"), "snap-1");
  EXPECT_EQ(m->Snapshots.K8s.at("r1"), "snap-2");

  // Without Snapshots: empty maps, no error.
  m = decode(R"({"Q-VexRelease":"1.2.3.4"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Snapshots.Ubuntu.empty());
  EXPECT_TRUE(m->Snapshots.K8s.empty());

  for (const char* bad : {"", "{", "[1,2]", R"({"Q-VexRelease": 4})", R"({"Snapshots": []})",
                          R"({"Snapshots": {"ubuntu": {"r": 1}}})"}) {
    auto r = decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("failed to decode manifest content from reader: ", 0), 0u)
        << r.error().message();
  }
}

// The messages name the member and both types in the JSON library's own words, which operators
// see when a release ships a broken manifest.
TEST(Manifest, RefusalsSayWhatIsWrongWordForWord) {
  const std::string prefix = "failed to decode manifest content from reader: ";
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"[1,2]", "cannot decode array into a manifest"},
      {R"({"Q-VexRelease": 4})",
       "[json.exception.type_error.302] member \"Q-VexRelease\" must be a string, not number"},
      {R"({"Snapshots": []})", "member \"Snapshots\" must be an object, not array"},
      {R"({"Snapshots": {"ubuntu": 3}})",
       "[json.exception.type_error.302] member \"ubuntu\" must be an object, not number"},
      {R"({"Snapshots": {"k8s-129": {"eu-west-1": true}}})",
       "[json.exception.type_error.302] snapshot ID of \"eu-west-1\" must be a string, not "
       "boolean"},
      {R"({"ArbiterVersion": null, "NsurgeVersion": ["1"]})",
       "[json.exception.type_error.302] member \"NsurgeVersion\" must be a string, not array"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), prefix + c.message) << c.text;
  }
  auto empty = decode("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(
      empty.error().message().rfind(prefix + "[json.exception.parse_error.101] parse error at "
                                             "line 1, column 1: ",
                                    0),
      0u)
      << empty.error().message();
}

}  // namespace
}  // namespace qvex::product
