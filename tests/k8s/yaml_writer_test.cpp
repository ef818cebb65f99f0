#include "k8s/yaml_writer.h"

#include <gtest/gtest.h>

#include "k8s/yaml_compare.h"

namespace qvex::k8s {
namespace {

std::string emit(const std::string& text) {
  auto out = emitYAML(YAML::Load(text));
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

using testing::expectSameData;

// A file in kubectl's own layout comes out byte for byte as it went in.
TEST(EmitYAML, KubectlLayoutIsKeptByteForByte) {
  const std::string text =
      "apiVersion: v1\n"
      "clusters:\n"
      "- cluster:\n"
      "    certificate-authority-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==\n"
      "    extensions:\n"
      "    - extension:\n"
      "        count: 3\n"
      "        enabled: yes\n"
      "        id: \"0123\"\n"
      "        flag: \"true\"\n"
      "        none: null\n"
      "        empty: \"\"\n"
      "        list:\n"
      "        - a\n"
      "        - - nested\n"
      "          - deeper\n"
      "        - k: v\n"
      "          k2: v2\n"
      "        words: plain text, with colons:and commas\n"
      "        unicode: \"gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC\"\n"
      "      name: example.com/ext\n"
      "    server: https://1.2.3.4:6443\n"
      "  name: other\n"
      "contexts: []\n"
      "current-context: other\n"
      "kind: Config\n"
      "preferences: {}\n"
      "users:\n"
      "- name: other\n"
      "  user:\n"
      "    token: abc.def-ghi_jkl\n";
  EXPECT_EQ(emit(text), text);
}

TEST(EmitYAML, EveryScalarReadsBackAsItWasRead) {
  const std::string text =
      "quoted-number: '123'\n"
      "quoted-bool: 'yes'\n"
      "quoted-null: \"~\"\n"
      "single: 'it''s'\n"
      "escapes: \"tab\\there\\nnewline \\\"quote\\\" back\\\\slash \\x07 \\u2028 \\e\"\n"
      "literal: |\n"
      "  line one\n"
      "    indented\n"
      "folded: >\n"
      "  folded\n"
      "  text\n"
      "plain-multiline: first\n"
      "  second\n"
      "leading: '  spaces'\n"
      "trailing: 'colon:'\n"
      "comment-like: 'a #b'\n"
      "dash: '- x'\n"
      "indicator: '*star'\n"
      "docstart: '--- x'\n"
      "int: 42\n"
      "hex: 0x1F\n"
      "float: -1.5e3\n"
      "bool: on\n"
      "date: 2001-12-14 21:59:43.10 -5\n"
      "tilde: ~\n"
      "bare:\n"
      "flow: {a: [1, '2', {b: c}], d: []}\n"
      "binary: !!binary aGVsbG8=\n"
      "str-tag: !!str 123\n"
      "local-tag: !thing {x: 1}\n"
      "'quoted key': 1\n"
      "'123': numeric-looking key\n";
  const YAML::Node in = YAML::Load(text);
  const std::string out = emit(text);
  expectSameData(in, YAML::Load(out));
  // Quoted and block scalars come out double-quoted; tags are written again.
  EXPECT_NE(out.find("literal: \"line one\\n  indented\\n\"\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("escapes: \"tab\\there\\nnewline \\\"quote\\\" back\\\\slash \\a \\u2028 \\e\"\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("binary: !!binary \"aGVsbG8=\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("local-tag: !thing\n  x: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"123\": numeric-looking key\n"), std::string::npos) << out;
}

// Scalars built by the program are strings: plain where nothing else can be read into them.
TEST(EmitYAML, BuiltStringsAreQuotedWhenTheyCouldReadAsSomethingElse) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"arn:aws:eks:us-east-1:123456789012:cluster/demo",
       "arn:aws:eks:us-east-1:123456789012:cluster/demo"},
      {"https://ABC.gr7.us-east-1.eks.amazonaws.com",
       "https://ABC.gr7.us-east-1.eks.amazonaws.com"},
      {"k8s-aws-v1.aHR0cHM6Ly9zdHM", "k8s-aws-v1.aHR0cHM6Ly9zdHM"},
      {"LS0tLS1CRUdJTi+/w==", "LS0tLS1CRUdJTi+/w=="},
      {"123", "\"123\""},
      {"1e3", "\"1e3\""},
      {".inf", "\".inf\""},
      {"-1", "\"-1\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"y", "\"y\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {"a: b", "\"a: b\""},
      {"two\nlines", "\"two\\nlines\""},
  };
  for (const Case& c : cases) {
    YAML::Node m(YAML::NodeType::Map);
    m.force_insert(std::string("k"), YAML::Node(c.value));
    auto out = emitYAML(m);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "k: " + c.written + "\n") << c.value;
    EXPECT_EQ(YAML::Load(*out)["k"].as<std::string>(), c.value);
  }
}

TEST(EmitYAML, RefusesCollectionKeys) {
  auto out = emitYAML(YAML::Load("? [a, b]\n: value\n"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "a mapping key that is itself a mapping or a sequence cannot be written");
}

}  // namespace
}  // namespace qvex::k8s
