#include "render/hcl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "module_test_util.h"
#include "support/temp_dir.h"

namespace qvex::render {
namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
};

const std::vector<EscapeCase>& escapeCases() {
  static const std::vector<EscapeCase> cases = {
      {"plain", "arn:aws:iam::123456789012:role/qvex-worker",
       "arn:aws:iam::123456789012:role/qvex-worker"},
      {"empty", "", ""},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "C:\\dir\\", "C:\\\\dir\\\\"},
      {"newline and friends", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"interpolation", "${var.x}", "$${var.x}"},
      {"directive", "%{ if true }", "%%{ if true }"},
      {"doubled dollars", "$$", "$$"},
      {"escaped interpolation", "$${x}", "$$${x}"},
      {"escaped directive", "%%{x}", "%%%{x}"},
      {"introducers not before a brace", "5$ 10% ${", "5$ 10% $${"},
      {"lone introducers at the end", "a$", "a$"},
      {"other controls", std::string("\x01\x1b\x7f", 3) + '\0', "\\u0001\\u001b\\u007f\\u0000"},
      {"unicode passes through", "Grüße 日本 🚀", "Grüße 日本 🚀"},
      {"invisible and bidi characters", "a\u00a0b\u200bc\u202ed\ufeff",
       "a\\u00a0b\\u200bc\\u202ed\\ufeff"},
      {"beyond the basic plane", "\U000E0041", "\\U000e0041"},
  };
  return cases;
}

TEST(HCL, EscapesStringsSoTheyStayLiteral) {
  for (const EscapeCase& c : escapeCases()) {
    EXPECT_EQ(escapeHCLString(c.in), c.want) << c.name;
  }
  EXPECT_EQ(quoteHCL("say \"hi\""), "\"say \\\"hi\\\"\"");
  // Invalid UTF-8 cannot be written in HCL at all; it becomes the replacement character.
  EXPECT_EQ(escapeHCLString("a\xff"
                            "b\xc3"),
            "a\uFFFDb\uFFFD");
}

TEST(HCL, WriterShapesBlocksAttributesAndOutputs) {
  HCLWriter w;
  w.beginBlock("module", "m");
  w.stringAttribute("s", "v\"");
  w.boolAttribute("t", true);
  w.boolAttribute("f", false);
  w.listAttribute("none", {});
  w.listAttribute("one", {"a"});
  w.listAttribute("two", {"a", "b"});
  w.mapAttribute("map", "k${", "v");
  w.endBlock();
  w.outputBlock("o1", "m", "x");
  w.outputBlock("o2", "m", "y", 7);
  EXPECT_EQ(w.take(),
            "module \"m\" {\n"
            "  s = \"v\\\"\"\n"
            "  t = true\n"
            "  f = false\n"
            "  none = []\n"
            "  one = [\"a\"]\n"
            "  two = [\"a\", \"b\"]\n"
            "  map = {\n"
            "    \"k$${\" = \"v\"\n"
            "  }\n"
            "}\n"
            "\n"
            "output \"o1\" {\n"
            "  value = module.m.x\n"
            "}\n"
            "\n"
            "output \"o2\" {\n"
            "  value       = module.m.y\n"
            "}\n");
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (std::size_t rest = in.size() - i) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Terraform itself is the judge of the escaping: every escaped value, put in a configuration, must
// evaluate to exactly the original bytes. Values are compared through base64encode so that the
// console's own display quoting plays no part; the console prints only the last expression it
// reads from a pipe, so all values go into one.
TEST(HCL, TerraformReadsEscapedStringsBackUnchanged) {
  const char* terraform = "/usr/local/bin/terraform";
  if (::access(terraform, X_OK) != 0) GTEST_SKIP() << "no terraform at " << terraform;

  ::qvex::testing::TempDir dir;
  std::string config = "locals {\n";
  std::string expression = "join(\",\", [";
  std::vector<std::string> values;
  for (const EscapeCase& c : escapeCases()) values.push_back(c.in);
  values.push_back("k\"\n  evil = true\n#");
  values.push_back("${file(\"/etc/passwd\")}");
  for (std::size_t i = 0; i < values.size(); ++i) {
    config += "  v" + std::to_string(i) + " = " + quoteHCL(values[i]) + "\n";
    expression += (i > 0 ? ", " : "") + ("base64encode(local.v" + std::to_string(i) + ")");
  }
  config += "}\n";
  expression += "])\n";
  testutil::spit(dir / "main.tf", config);
  testutil::spit(dir / "expression", expression);

  std::string command = "cd '" + dir.path() +
                        "' && CHECKPOINT_DISABLE=1 TF_CLI_CONFIG_FILE=/dev/null TF_IN_AUTOMATION=1 "
                        "TF_DATA_DIR=.terraform " +
                        terraform + " console < expression 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\nexpression:\n"
                                                             << expression << "\nconfig:\n"
                                                             << config;

  std::string want = "\"";
  for (std::size_t i = 0; i < values.size(); ++i) want += (i > 0 ? "," : "") + base64(values[i]);
  want += "\"\n";
  EXPECT_EQ(output, want) << "config:\n" << config;
}

}  // namespace
}  // namespace qvex::render
