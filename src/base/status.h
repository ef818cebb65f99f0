// A status line for silent waits: while the program waits for something without printing, the
// terminal says what it waits for and for how long, on one line refreshed in place and erased
// when the wait ends or anything else is printed. Only a terminal shows it: the run log and piped
// output never carry it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qvex::base {

// Open while the program waits: a rollout, a Terraform run whose output is held back, a retry's
// pause. Several may be open at once (lookups run together); the newest one is shown. Costs a
// lock and nothing else when no terminal is attached.
class StatusWait {
 public:
  explicit StatusWait(std::string what);
  ~StatusWait();
  StatusWait(const StatusWait&) = delete;
  StatusWait& operator=(const StatusWait&) = delete;

 private:
  std::uint64_t id_;
};

struct StatusTerminalOptions {
  // How long a wait, and the output before it, must have been quiet before the line shows.
  std::chrono::milliseconds quiet{2000};
  // How often the shown time is brought up to date.
  std::chrono::milliseconds refresh{1000};
  // Columns when the terminal does not tell (also for a file descriptor that is no terminal).
  int defaultWidth = 80;
};

// The terminal side: the one writer of fd while it exists, so that the status line and the
// program's output never share a row. At most one exists at a time.
class StatusTerminal {
 public:
  explicit StatusTerminal(int fd, StatusTerminalOptions options = {});
  // Erases the line if shown and stops the refreshing.
  ~StatusTerminal();
  StatusTerminal(const StatusTerminal&) = delete;
  StatusTerminal& operator=(const StatusTerminal&) = delete;

  // Writes the program's output to fd: the status line is erased first, and shown again later
  // only once the output has ended its line. False when fd failed.
  bool write(std::string_view data);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "12s", "3m05s", "1h02m": the wait's length as the status line shows it.
std::string statusElapsed(std::chrono::seconds elapsed);

}  // namespace qvex::base
