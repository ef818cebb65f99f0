#include "k8s/yaml_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace qvex::k8s {
namespace {

// Ten aliases of the level below on each level: 10^levels nodes once expanded, from a few lines.
std::string aliasBomb(int levels) {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

// levels anchors, each nesting the one before depth brackets deeper.
std::string nestedAliases(int levels, int depth) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    std::string inner = i ? "*n" + std::to_string(i - 1) : "x";
    text += "n" + std::to_string(i) + ": &n" + std::to_string(i) + " " + std::string(depth, '[') +
            inner + std::string(depth, ']') + "\n";
  }
  return text;
}

std::string failure(const std::string& text) {
  try {
    loadAllYAML(text);
  } catch (const YAML::Exception& e) {
    return "line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
  return "";
}

TEST(LoadYAML, RefusesCyclesAliasBombsAndEndlessNesting) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a: &x [*x]\n", "line 1: anchor value contains itself"},
      {"a: 1\nb: &m\n  c: {d: [1, *m]}\n", "line 3: anchor value contains itself"},
      {"- &r {rolearn: a, groups: [*r]}\n", "line 1: anchor value contains itself"},
      {aliasBomb(7), "line 1: document contains excessive aliasing"},
      {"---\na: 1\n---\n" + aliasBomb(9), "line 4: document contains excessive aliasing"},
      // Each level within the parser's depth limit, together beyond it.
      {nestedAliases(8, 300), "line 1: document nests too deeply"},
      // A token that starts no document: yaml-cpp alone would add empty documents for ever.
      {",", "line 1: stream holds a token that starts no document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(failure(c.text), c.error);
  }
}

TEST(LoadYAML, AcceptsHonestAliasesAndLargeDocuments) {
  // Shared anchors are how hand-written kubeconfigs avoid repeating a user or an exec block.
  auto doc = loadYAML(
      "exec: &exec {command: aws, args: [eks, get-token]}\n"
      "users:\n- {name: a, user: {exec: *exec}}\n- {name: b, user: {exec: *exec}}\n");
  EXPECT_EQ(doc["users"][1]["user"]["exec"]["args"][1].as<std::string>(), "get-token");
  EXPECT_EQ(loadAllYAML(aliasBomb(5)).size(), 1u);  // 10^5 nodes expanded: still fine
  EXPECT_EQ(loadAllYAML("---\n---\n---\na: 1\n").size(), 3u);
  std::string many = "items:\n";
  for (int i = 0; i < 20000; ++i) many += "- {name: n" + std::to_string(i) + ", value: v}\n";
  EXPECT_EQ(loadYAML(many)["items"].size(), 20000u);
}

}  // namespace
}  // namespace qvex::k8s
