#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fd_capture.h"
#include "terraform/runner.h"

namespace qvex::terraform {
namespace {

struct Written {
  std::string out, err;
};

// Feeds the chunks to a LineSplitter on fd 1 and returns what reached fd 1 and fd 2.
Written feed(const std::vector<std::string>& chunks, bool dropPlanTrailer = false) {
  testing::FdCapture out(STDOUT_FILENO);
  testing::FdCapture err(STDERR_FILENO);
  {
    LineSplitter w(STDOUT_FILENO, dropPlanTrailer);
    for (const auto& c : chunks) w.feed(c);
    w.finish();
  }
  return {out.finish(), err.finish()};
}

TEST(LineSplitter, SplitsLinesWhereverTheChunksEnd) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case cases[] = {
      {{"a\nb\n"}, "a\nb\n"},
      {{"a", "b\n", "c"}, "ab\nc\n"},              // a last line without newline still counts
      {{"one\r\n", "two\r", "\n"}, "one\ntwo\n"},  // CR before the newline dropped, split or not
      {{"mid\rline\n", "\r\n", "\n"}, "mid\rline\n\n\n"},  // other CRs and empty lines stay
      {{"last\r"}, "last\n"},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    Written w = feed(c.chunks);
    EXPECT_EQ(w.out, c.want);
    EXPECT_EQ(w.err, "");
  }
}

TEST(LineSplitter, ThePlanTrailerGoesAndEverythingElseStays) {
  const std::string rule = "\u2500\u2500\u2500\u2500";
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case cases[] = {
      // As terraform 1.11 ends a plan saved with -out (the rule coloured, the reset after it).
      {{"Plan: 1 to add, 0 to change, 1 to destroy.\n\x1b[90m\n", rule + "\x1b[0m\n",
        "\nSaved the plan to: /p/module.tfplan\n\nTo perform exactly these actions, run the "
        "following command to apply:\n    terraform apply \"/p/module.tfplan\"\n"},
       "Plan: 1 to add, 0 to change, 1 to destroy.\n\x1b[90m\n\x1b[0m"},
      // A rule that opens no trailer is shown, with the blank lines after it.
      {{"a\n", rule + "\n", "\n", "b\n"}, "a\n" + rule + "\n\nb\n"},
      {{"a\n", rule + "\n", "\n"}, "a\n" + rule + "\n\n"},
      {{"No changes. Your infrastructure matches the configuration.\n"},
       "No changes. Your infrastructure matches the configuration.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed(c.chunks, true).out, c.want);
    // Without the option nothing is held back.
    std::string all;
    for (const auto& chunk : c.chunks) all += chunk;
    EXPECT_EQ(feed(c.chunks).out, all);
  }
}

TEST(LineSplitter, LineOfSixtyFourKiBStopsTheStream) {
  const std::string longest(65535, 'x');
  Written ok = feed({longest.substr(0, 1000), longest.substr(1000) + "\nnext\n"});
  EXPECT_EQ(ok.out, longest + "\nnext\n");
  EXPECT_EQ(ok.err, "");

  // 65,536 bytes: too long, with or without its newline in sight; everything after is dropped.
  const std::string tooLong(65536, 'x');
  const std::string report = "Error reading from pipe: line too long: 65536 bytes or more\n";
  for (const auto& chunks : {std::vector<std::string>{"before\n", tooLong + "\nafter\n"},
                             std::vector<std::string>{"before\n", tooLong, "\nafter\n"},
                             std::vector<std::string>{"before\n" + tooLong}}) {
    Written w = feed(chunks);
    EXPECT_EQ(w.out, "before\n");
    EXPECT_EQ(w.err, report);
  }
}

}  // namespace
}  // namespace qvex::terraform
