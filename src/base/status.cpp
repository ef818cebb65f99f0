// The status line.
#include "base/status.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/strings.h"

namespace qvex::base {

namespace {

using Clock = std::chrono::steady_clock;

struct OpenWait {
  std::uint64_t id;
  std::string what;
  Clock::time_point since;
};

// What every wait and the terminal share. One lock orders the waits, the terminal's writes and
// its refreshes, so a refresh never lands in the middle of the program's output.
struct Registry {
  std::mutex mu;
  std::condition_variable changed;  // a wait opened or closed, or the terminal goes
  std::vector<OpenWait> waits;
  std::uint64_t nextID = 1;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: waits may close during exit
  return *r;
}

// Erases the rest of the row the cursor is on, from its start.
constexpr std::string_view kErase = "\r\x1b[K";

}  // namespace

std::string statusElapsed(std::chrono::seconds elapsed) {
  const long long s = elapsed.count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s / 60) % 60);
}

StatusWait::StatusWait(std::string what) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = r.nextID++;
  r.waits.push_back({id_, std::move(what), Clock::now()});
  r.changed.notify_all();
}

StatusWait::~StatusWait() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.waits, [&](const OpenWait& w) { return w.id == id_; });
  r.changed.notify_all();
}

struct StatusTerminal::State {
  int fd;
  StatusTerminalOptions options;
  bool shown = false;      // the status line is on the screen
  std::string shownText;   // what it says
  bool atRowStart = true;  // the program's last output ended its line
  bool failed = false;
  bool stopping = false;
  Clock::time_point lastOutput = Clock::now();
  std::thread refresher;

  int width() const {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return options.defaultWidth;
  }

  // Called with the registry's lock held.
  void put(std::string_view data) {
    if (!failed && !writeAll(fd, data)) failed = true;
  }

  void erase() {
    if (!shown) return;
    put(kErase);
    shown = false;
    shownText.clear();
  }

  // Shows the newest wait that has been quiet long enough, or erases the line. Lock held.
  void draw(Clock::time_point now) {
    const auto& waits = registry().waits;
    if (waits.empty() || !atRowStart) {
      erase();
      return;
    }
    const OpenWait& w = waits.back();
    const auto quietSince = std::max(w.since, lastOutput);
    if (now - quietSince < options.quiet) {
      erase();
      return;
    }
    const std::string tail =
        "... " + statusElapsed(std::chrono::duration_cast<std::chrono::seconds>(now - w.since));
    // A line longer than the row would wrap, and the erase only clears the last row: the
    // description is cut to what the row leaves beside the time, which always shows.
    const std::size_t room = static_cast<std::size_t>(std::max(width() - 1, 10));
    const std::size_t tailWidth = DisplayWidth(tail);
    std::string line = CutToWidth(w.what, room > tailWidth ? room - tailWidth : 0) + tail;
    // Written again only when it says something new: once a second, while the time counts.
    if (shown && line == shownText) return;
    put(std::string(kErase) + line);
    shown = true;
    shownText = std::move(line);
  }
};

StatusTerminal::StatusTerminal(int fd, StatusTerminalOptions options)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->options = options;
  state_->refresher = std::thread([s = state_] {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    while (!s->stopping) {
      s->draw(Clock::now());
      // Wake at the next refresh, or when a wait opens or closes (which may need the line
      // erased at once).
      r.changed.wait_for(lock, s->options.refresh);
    }
  });
}

StatusTerminal::~StatusTerminal() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    state_->stopping = true;
    state_->erase();
    r.changed.notify_all();
  }
  state_->refresher.join();
}

bool StatusTerminal::write(std::string_view data) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  State& s = *state_;
  s.erase();
  s.put(data);
  if (!data.empty()) {
    s.atRowStart = data.back() == '\n';
    s.lastOutput = Clock::now();
  }
  return !s.failed;
}

}  // namespace qvex::base
