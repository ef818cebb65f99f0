// Comparing parsed YAML documents by their data, whatever their layout.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace qvex::k8s::testing {

// Two documents hold the same data when every scalar has the same text and the same kind (plain,
// resolved from its text, or a string), in the same structure and order.
inline void expectSameData(const YAML::Node& a, const YAML::Node& b, const std::string& at = "/") {
  ASSERT_EQ(a.Type(), b.Type()) << at;
  ASSERT_EQ(a.Tag(), b.Tag()) << at;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      EXPECT_EQ(a.Scalar(), b.Scalar()) << at;
      break;
    case YAML::NodeType::Sequence:
      ASSERT_EQ(a.size(), b.size()) << at;
      for (std::size_t i = 0; i < a.size(); ++i) {
        expectSameData(a[i], b[i], at + std::to_string(i) + "/");
      }
      break;
    case YAML::NodeType::Map: {
      ASSERT_EQ(a.size(), b.size()) << at;
      auto ib = b.begin();
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        expectSameData(ia->first, ib->first, at + "key/");
        expectSameData(ia->second, ib->second, at + ia->first.Scalar() + "/");
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace qvex::k8s::testing
