#include "terraform/outputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "terraform/runner.h"

namespace qvex::terraform {
namespace {

using nlohmann::json;

TEST(FormatOutputs, DecodesEveryKindGenerically) {
  auto got = formatOutputs(R"({
    "cluster_name": {"sensitive": false, "type": "string", "value": "demo"},
    "is_standalone_flow": {"sensitive": false, "type": "bool", "value": true},
    "node_count": {"sensitive": false, "type": "number", "value": 3},
    "big": {"sensitive": false, "type": "number", "value": 18446744073709551615},
    "ratio": {"sensitive": false, "type": "number", "value": -0.25},
    "subnets": {"sensitive": false, "type": ["list", "string"], "value": ["a", "b"]},
    "endpoint": {"sensitive": true,
                 "type": ["object", {"host": "string", "port": "number"}],
                 "value": {"host": "10.0.0.1", "port": 22, "tags": [1, {"n": 2}]}},
    "nothing": {"sensitive": false, "type": "string", "value": null},
    "extra": {"SENSITIVE": true, "Value": "mixed case", "description": "ignored"}
  })");
  ASSERT_TRUE(got) << got.error().message();
  const Outputs& o = *got;
  ASSERT_EQ(o.size(), 9u);

  EXPECT_EQ(o.at("cluster_name").Value, json("demo"));
  EXPECT_EQ(o.at("cluster_name").Type, json("string"));
  EXPECT_FALSE(o.at("cluster_name").Sensitive);
  EXPECT_TRUE(o.at("is_standalone_flow").Value.is_boolean());
  EXPECT_TRUE(o.at("is_standalone_flow").Value.get<bool>());

  // Numbers are doubles, however they were written, at any depth.
  EXPECT_TRUE(o.at("node_count").Value.is_number_float());
  EXPECT_EQ(o.at("node_count").Value.get<double>(), 3.0);
  EXPECT_TRUE(o.at("big").Value.is_number_float());
  EXPECT_EQ(o.at("big").Value.get<double>(), 18446744073709551615.0);
  EXPECT_EQ(o.at("ratio").Value.get<double>(), -0.25);
  const json& endpoint = o.at("endpoint").Value;
  EXPECT_TRUE(o.at("endpoint").Sensitive);
  EXPECT_TRUE(endpoint.at("port").is_number_float());
  EXPECT_TRUE(endpoint.at("tags").at(0).is_number_float());
  EXPECT_TRUE(endpoint.at("tags").at(1).at("n").is_number_float());
  EXPECT_EQ(o.at("endpoint").Type,
            json::parse(R"(["object", {"host": "string", "port": "number"}])"));

  EXPECT_EQ(o.at("subnets").Value, json::parse(R"(["a", "b"])"));
  EXPECT_TRUE(o.at("nothing").Value.is_null());
  // Member names match whatever their case; unknown members are ignored.
  EXPECT_TRUE(o.at("extra").Sensitive);
  EXPECT_EQ(o.at("extra").Value, json("mixed case"));
}

TEST(FormatOutputs, NoOutputsIsAnEmptyMap) {
  for (const char* empty : {"{}", "{}\n", " null "}) {
    auto got = formatOutputs(empty);
    ASSERT_TRUE(got) << empty;
    EXPECT_TRUE(got->empty()) << empty;
  }
}

TEST(FormatOutputs, BadDataIsReportedWithoutEchoingIt) {
  struct Case {
    std::string data, want;
  };
  const std::string prefix = "failed to unmarshal the data to outputs: ";
  const Case cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"{} trailing",
       "parse error at line 1, column 6: syntax error while parsing value - invalid "
       "literal; expected end of input"},
      // A broken value must not show up in the message: it may be a secret.
      {R"({"token": {"sensitive": true, "value": "s3cr3t)"
       "\n"
       R"("}})",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"[1, 2]", "cannot unmarshal array into outputs"},
      {R"({"a": 1})", "cannot unmarshal number into output \"a\""},
      {R"({"a": {"sensitive": "yes"}})",
       "cannot unmarshal string into the bool field sensitive of output \"a\""},
  };
  for (const auto& c : cases) {
    auto got = formatOutputs(c.data);
    ASSERT_FALSE(got) << c.data;
    EXPECT_EQ(got.error().message(), prefix + c.want) << c.data;
    EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos);
  }
}

TEST(FormatValue, AsGoPrintsADecodedValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("plain text")", "plain text"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"0", "0"},
      {"42", "42"},
      {"-7.5", "-7.5"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"123456789", "1.23456789e+08"},
      {"0.0001", "0.0001"},
      {"0.00009", "9e-05"},
      {"0.000123", "0.000123"},
      {"1.5e-7", "1.5e-07"},
      {"1e100", "1e+100"},
      {"0.1", "0.1"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"(["a", "b c"])", "[a b c]"},
      {R"({"z": 1, "a": [true, null], "m": {"k": "v"}})", "map[a:[true <nil>] m:map[k:v] z:1]"},
      {R"([[1, 2], {"x": 2000000}])", "[[1 2] map[x:2e+06]]"},
  };
  for (const auto& [json, want] : cases) {
    EXPECT_EQ(formatValue(nlohmann::json::parse(json)), want) << json;
  }
}

}  // namespace
}  // namespace qvex::terraform
