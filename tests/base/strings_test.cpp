// The trim variants (which bytes each one takes away, and which it must leave), quoting for
// messages and shell quoting.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace qvex::base {
namespace {

TEST(Trim, TakesOnlyItsOwnBytes) {
  struct Case {
    const char* what;
    std::string_view got, want;
  };
  const Case cases[] = {
      {"space: all six ASCII white space bytes", TrimSpace(" \t\n\v\f\r x \t y \r\n\v\f"),
       "x \t y"},
      {"space: nothing but space", TrimSpace(" \t\r\n"), ""},
      {"space: empty", TrimSpace(""), ""},
      {"space: no-break space (U+00A0) is not ASCII", TrimSpace("\xC2\xA0x\xC2\xA0"),
       "\xC2\xA0x\xC2\xA0"},
      {"space: next line (U+0085) is not ASCII", TrimSpace("\xC2\x85x"), "\xC2\x85x"},
      {"blanks: line ends and \\v stay", Trim("\t key = v \n", " \t"), "key = v \n"},
      {"blanks: both ends", Trim(" \t v \t ", " \t"), "v"},
      {"blanks: nothing but blanks", Trim(" \t ", " \t"), ""},
      {"JSON padding: \\v and \\f stay", Trim("\r\n\v{}\f \t", " \t\r\n"), "\v{}\f"},
      {"left: the right end stays", TrimLeft(" \t a b \t", " \t"), "a b \t"},
      {"left: nothing but blanks", TrimLeft("  ", " \t"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A value from the operator shown in a message: an ordinary one reads as it is (bare) or in plain
// double quotes, and no control character, C1 ones included, reaches the terminal as itself.
TEST(Quote, ControlsAreEscapedAndOrdinaryValuesKeepTheirText) {
  struct Case {
    std::string_view in, quoted, bare;
  };
  const Case cases[] = {
      {"team", "\"team\"", "team"},
      {"/home/op/.kube/config", "\"/home/op/.kube/config\"", "/home/op/.kube/config"},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\"", "a \"b\" \\c"},
      {"Zoë \u00e9t\u00e9 \u2028", "\"Zoë \u00e9t\u00e9 \u2028\"", "Zoë \u00e9t\u00e9 \u2028"},
      {"team\nError: forged", "\"team\\nError: forged\"", "\"team\\nError: forged\""},
      {"x\x1b[2Jy", "\"x\\x1b[2Jy\"", "\"x\\x1b[2Jy\""},
      {"tab\there", "\"tab\\there\"", "\"tab\\there\""},
      {"del\x7f", "\"del\\x7f\"", "\"del\\x7f\""},
      // C1 controls in UTF-8: CSI (U+009B) starts an escape sequence on many terminals.
      {"csi\xC2\x9B"
       "31m",
       "\"csi\\u009b31m\"", "\"csi\\u009b31m\""},
      {"nel\xC2\x85", "\"nel\\u0085\"", "\"nel\\u0085\""},
      {"raw\x9B", "\"raw\\x9b\"", "\"raw\\x9b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(bareOrQuoted(c.in), c.bare) << c.in;
  }
}

// A replacement that contains what it replaces must not be replaced again (an endless loop or
// a doubled indent in a written AWS file).
TEST(ReplaceAll, WhatTheReplacementBringsIsNotSearchedAgain) {
  EXPECT_EQ(ReplaceAll("a\nb\n", "\n", "\n  "), "a\n  b\n  ");
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("PROG and PROG_x", "PROG", "qvex-setup"), "qvex-setup and qvex-setup_x");
  EXPECT_EQ(ReplaceAll("none", "x", "y"), "none");
}

TEST(ShellQuote, OneWordForAPosixShell) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/op/.qvex/demo/infra-k8s.state", "/home/op/.qvex/demo/infra-k8s.state"},
      {"", "''"},
      {"my dir", "'my dir'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a;b", "'a;b'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShellQuote(in), want) << in;
}

TEST(VisibleControls, NothingReachesTheTerminalThatCouldMoveOrRewriteIt) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"UNIT  LOAD\nqcomputed.service\tloaded\n", "UNIT  LOAD\nqcomputed.service\tloaded\n"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"line\rforged", "line\\x0dforged"},
      {"del\x7f nul" + std::string(1, '\0'), "del\\x7f nul\\x00"},
      {"csi \xc2\x9b"
       "31m, nel \xc2\x85",
       "csi \\u009b31m, nel \\u0085"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93"},  // printable UTF-8
      {"\xc2", "\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleControls(c.in), c.want) << c.in;
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("caf\xc3\xa9"), 4u);               // é
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1u);                 // e + combining acute
  EXPECT_EQ(DisplayWidth("\xe6\xbc\xa2\xe5\xad\x97"), 4u);  // 漢字
  EXPECT_EQ(DisplayWidth("\xf0\x9f\x9a\x80"), 2u);          // 🚀
  EXPECT_EQ(DisplayWidth("\xff\xc3"), 2u);                  // not UTF-8: a column a byte
  EXPECT_EQ(CutToWidth("\xe6\xbc\xa2\xe5\xad\x97", 3), "\xe6\xbc\xa2");  // never half of 字
  EXPECT_EQ(CutToWidth("caf\xc3\xa9!", 4), "caf\xc3\xa9");
  EXPECT_EQ(CutToWidth("abc", 0), "");
}

}  // namespace
}  // namespace qvex::base
