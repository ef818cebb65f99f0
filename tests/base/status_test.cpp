#include "base/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace qvex::base {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kErase = "\r\x1b[K";

// A status terminal writing into a pipe, with short times, and what came out of it so far.
class Screen {
 public:
  Screen() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = p[0];
    write_ = p[1];
    term_.emplace(write_, StatusTerminalOptions{.quiet = 400ms, .refresh = 20ms});
  }
  ~Screen() {
    term_.reset();
    ::close(read_);
    ::close(write_);
  }
  StatusTerminal& term() { return *term_; }
  void close() { term_.reset(); }

  // Everything written since the last call, read until nothing came for a while.
  std::string take(std::chrono::milliseconds settle = 60ms) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd pfd{read_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(settle.count())) <= 0) break;
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Waits until the text written since the last take contains part.
  std::string waitFor(std::string_view part, std::chrono::milliseconds limit = 3s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(part) == std::string::npos && std::chrono::steady_clock::now() < end) {
      out += take(20ms);
    }
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::optional<StatusTerminal> term_;
};

TEST(StatusLine, ShownAfterAQuietWaitErasedAroundOutputAndAtTheEnd) {
  Screen screen;
  EXPECT_TRUE(screen.term().write("before\n"));
  EXPECT_EQ(screen.take(), "before\n");  // no wait open: output passes untouched

  std::optional<StatusWait> wait(std::in_place, "waiting for the DaemonSet kube-system/aws-node");
  // Not before the quiet time has passed.
  EXPECT_EQ(screen.take(100ms), "");
  std::string shown = screen.waitFor("0s");
  EXPECT_TRUE(shown.starts_with(std::string(kErase) +
                                "waiting for the DaemonSet kube-system/aws-node... 0s"))
      << shown;

  // Output erases the line first; it comes back only after a new quiet time.
  EXPECT_TRUE(screen.term().write("a line\n"));
  EXPECT_EQ(screen.take(100ms), std::string(kErase) + "a line\n");
  EXPECT_NE(screen.waitFor("aws-node...").find("aws-node... 0s"), std::string::npos);

  wait.reset();
  // Erased (a refresh of its time may have come just before).
  std::string end = screen.take(100ms);
  EXPECT_TRUE(end.ends_with(kErase)) << end;
  EXPECT_TRUE(end == kErase || end.starts_with(std::string(kErase) + "waiting for")) << end;
  EXPECT_EQ(screen.take(250ms), "");  // nothing more once the wait closed
  screen.close();
  EXPECT_EQ(screen.take(), "");
}

TEST(StatusLine, NeverInsideALineAndNewestWaitFirst) {
  Screen screen;
  StatusWait older("older wait");
  EXPECT_TRUE(screen.term().write("half a line"));
  // The cursor is not at the start of a row: the status line would break the line in two.
  EXPECT_EQ(screen.take(300ms), "half a line");
  EXPECT_TRUE(screen.term().write(" ends\n"));
  EXPECT_NE(screen.waitFor("older wait...").find("older wait... 0s"), std::string::npos);

  {
    StatusWait newer("newer wait");
    std::string out = screen.waitFor("newer wait...");
    EXPECT_NE(out.find("newer wait... 0s"), std::string::npos) << out;
  }
  EXPECT_NE(screen.waitFor("older wait...").find("older wait..."), std::string::npos);
  screen.close();
  // The end of the terminal erases a line still shown (after at most a refresh of its time).
  std::string rest = screen.take();
  EXPECT_TRUE(rest.ends_with(kErase)) << rest;
  EXPECT_TRUE(rest == kErase || rest.starts_with(std::string(kErase) + "older wait... ")) << rest;
}

TEST(StatusLine, ALongTextIsCutToTheRow) {
  Screen screen;  // a pipe has no width: 80 columns
  StatusWait wait(std::string(200, 'x'));
  std::string out = screen.waitFor("...");
  ASSERT_TRUE(out.starts_with(kErase)) << out;
  std::string line = out.substr(kErase.size(), out.find('\r', 1) - kErase.size());
  // The description gives way; the time stays.
  EXPECT_EQ(line, std::string(73, 'x') + "... 0s");
}

TEST(StatusLine, TheCutCountsColumnsAndNeverSplitsACharacter) {
  Screen screen;
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xe6\xbc\xa2";  // 漢: two columns each
  StatusWait wait("\xc3\xa9" + wide);                   // é first: one column
  std::string out = screen.waitFor("... 0s");
  ASSERT_TRUE(out.starts_with(kErase)) << out;
  std::string line = out.substr(kErase.size(), out.find('\r', 1) - kErase.size());
  // 79 columns: é, 36 wide characters (72 columns) and "... 0s" (6).
  std::string want = "\xc3\xa9";
  for (int i = 0; i < 36; ++i) want += "\xe6\xbc\xa2";
  EXPECT_EQ(line, want + "... 0s");
}

TEST(StatusLine, ElapsedTime) {
  const std::pair<long, const char*> cases[] = {{0, "0s"},      {59, "59s"},      {60, "1m00s"},
                                                {185, "3m05s"}, {3599, "59m59s"}, {3720, "1h02m"}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(statusElapsed(std::chrono::seconds(seconds)), text);
  }
}

}  // namespace
}  // namespace qvex::base
