// Log lines with text that is not UTF-8.
#include "base/logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fd_capture.h"

namespace qvex::base {
namespace {

// An error quoting a file name in Latin-1, as a workstation may have one: the line is still
// written, with U+FFFD in place of the byte, in both formats.
TEST(Logger, TextThatIsNotUTF8IsWrittenWithAReplacementCharacter) {
  const std::string latin1 = "open /home/op\xe9/kubeconfig: no such file or directory";
  const std::string replaced = "op\xef\xbf\xbd/kubeconfig";
  const nlohmann::json document = {{"path", "/home/op\xe9"}};
  {
    Logger logger;
    testing::FdCapture err(2);
    logger.error().err(Error(latin1)).field("doc", document).field("file", latin1).msg("failed");
    std::string line = err.finish();
    EXPECT_NE(line.find("error=\"" + latin1.substr(0, 13) + "\xef\xbf\xbd"), std::string::npos)
        << line;
    EXPECT_NE(line.find(replaced), std::string::npos) << line;
    EXPECT_NE(line.find("failed"), std::string::npos) << line;
  }
  {
    Logger logger;
    std::vector<std::string> lines;
    logger.setJSONOutput([&lines](std::string_view l) { lines.emplace_back(l); });
    logger.error().err(Error(latin1)).field("doc", document).msg("failed");
    ASSERT_EQ(lines.size(), 1u);
    auto entry = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(entry["error"], "open /home/op\xef\xbf\xbd/kubeconfig: no such file or directory");
    EXPECT_EQ(entry["doc"]["path"], "/home/op\xef\xbf\xbd");
  }
}

}  // namespace
}  // namespace qvex::base
