// The run log.
#include "app/runlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/status.h"
#include "base/strings.h"

namespace qvex::app {

namespace {

// How long the closer waits for the copier to drain. Only a stray process that inherited the
// program's standard output and keeps it open can make the pipe stay open this long; the program
// must still end.
constexpr auto kDrainTimeout = std::chrono::seconds(5);

// Whether the status line of silent waits can be shown on fd: a terminal that understands the
// erase sequence.
bool showsStatusLine(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

// Writes every chunk to the original standard output and to the log file. A destination that
// fails once (closed terminal, full disk) is dropped, so the program never stalls on it and the
// other destination keeps receiving everything. On a terminal, the status line of silent waits
// shares the terminal with the output (never the file).
class FanOut {
 public:
  FanOut(int terminal, int file) : fds_{terminal, file} {
    if (showsStatusLine(terminal)) status_ = std::make_unique<base::StatusTerminal>(terminal);
  }

  void write(std::string_view data) {
    std::lock_guard lock(mu_);
    if (int& fd = fds_[0]; fd >= 0) {
      bool ok = status_ ? status_->write(data) : base::writeAll(fd, data).has_value();
      if (!ok) fd = -1;
    }
    if (int& fd = fds_[1]; fd >= 0 && !base::writeAll(fd, data)) fd = -1;
  }

  // The run is over: the status line goes, and nothing more goes to the file, which is about
  // to be closed.
  void finish() {
    std::lock_guard lock(mu_);
    status_.reset();
    fds_[1] = -1;
  }

 private:
  std::mutex mu_;
  int fds_[2];
  std::unique_ptr<base::StatusTerminal> status_;
};

}  // namespace

base::Result<std::function<void()>> startRunLog(const std::string& path, const base::Logger& log,
                                                bool logToFileOnly) {
  int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) {
    return base::wrap("failed to open log file " + base::quote(path),
                      base::pathError("open", path, errno));
  }
  auto logFile = std::make_shared<base::UniqueFd>(file);

  // Keep the streams the process started with: the terminal side of the fan-out, and what the
  // closer puts back.
  base::UniqueFd terminal(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  base::UniqueFd terminalErr(::fcntl(2, F_DUPFD_CLOEXEC, 3));

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return base::wrap("failed to open pipe", base::Error("pipe: " + base::errnoText(errno)));
  }
  base::UniqueFd readEnd(p[0]);
  base::UniqueFd writeEnd(p[1]);

  auto fanout = std::make_shared<FanOut>(terminal.get(), logFile->get());
  ::dup2(writeEnd.get(), 1);
  ::dup2(writeEnd.get(), 2);
  writeEnd.reset();

  if (logToFileOnly) {
    log.setJSONOutput(
        [logFile](std::string_view line) { (void)base::writeAll(logFile->get(), line); });
  } else {
    log.setJSONOutput([fanout](std::string_view line) { fanout->write(line); });
  }

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread copier([fanout, done, fd = readEnd.release()] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      fanout->write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  copier.detach();

  auto terminalFd = std::make_shared<base::UniqueFd>(std::move(terminal));
  auto terminalErrFd = std::make_shared<base::UniqueFd>(std::move(terminalErr));
  std::function<void()> closer = [=] {
    // Putting the original streams back closes the last write ends of the pipe, so the copier
    // reads what is left and then sees the end.
    ::dup2(terminalFd->get(), 1);
    ::dup2(terminalErrFd->get(), 2);
    {
      std::unique_lock lock(done->mu);
      done->cv.wait_for(lock, kDrainTimeout, [&] { return done->done; });
    }
    log.setJSONOutput([](std::string_view line) { (void)base::writeAll(1, line); });
    fanout->finish();
    logFile->reset();
  };
  return closer;
}

}  // namespace qvex::app
