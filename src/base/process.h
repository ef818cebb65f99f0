// Child processes: executable lookup, spawning without a shell, output pumping, cancellation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace qvex::base {

// How long an interrupted child gets to end by itself before it is killed. Long enough for
// Terraform to write its state and release its lock.
inline constexpr std::chrono::seconds kInterruptGracePeriod{60};

// The executable that a command name refers to, found like a shell would find it on path (a
// colon-separated list; the PATH variable when omitted). A name containing a slash is used as
// it is. A match found only through a relative entry of the list (an empty one, ".", "bin") is
// refused: it would depend on the working directory. Errors read
//   exec: "terraform": executable file not found in $PATH
//   exec: "terraform": cannot run executable found relative to current directory
Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path = {});

// Where one of the child's output streams goes.
enum class OutputMode {
  Pipe,             // to this program, delivered to the stream's handler
  Discard,          // to /dev/null
  Inherit,          // to this program's own descriptor (fd 1 or fd 2)
  MergeWithStdout,  // standard error only: into the standard output pipe, in arrival order
};

struct SpawnOptions {
  std::string path;               // the executable (see LookPath); also the child's argv[0]
  std::vector<std::string> args;  // the arguments after argv[0]
  // Variables added to, or replacing those of, the environment the child inherits.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables of the inherited environment the child must not see (env may set them again).
  std::vector<std::string> unsetEnv;
  std::string dir;                   // working directory of the child; empty: this process's
  std::optional<std::string> input;  // the child's standard input; none: /dev/null
  OutputMode stdoutMode = OutputMode::Pipe;
  OutputMode stderrMode = OutputMode::Pipe;
  // Put the child in a process group of its own, so that a Ctrl-C at the terminal does not
  // reach it: it is then interrupted only through its context, exactly once.
  bool ownProcessGroup = false;
  // When this process dies, however it dies (SIGKILL, the OOM killer), the child gets this signal
  // (0: none), as on an interrupt, and its piped output stays writable: the child holds the
  // pipes' read ends too, with room for 1 MiB each, so it can stop and save its state instead of
  // dying of SIGPIPE at its next line. The signal follows the death of the thread that started the
  // child, which Run and RunCaptured keep waiting until the child has ended. It comes exactly once:
  // the kernel sends it again each time the child passes to a new parent, and this program's
  // threads die one by one, so the child's parent is a single-threaded copy of this program in
  // between (a second SIGINT makes Terraform quit at once, without saving its state). The
  // interrupt of a finished context goes through that copy too, which from then on outlives this
  // program: a child already interrupted gets no parent-death signal, however this program ends,
  // and stops in its own time.
  int parentDeathSignal = 0;
  // After the interrupt that a finished context sends, how long the child may take to exit
  // before it is killed.
  std::chrono::milliseconds interruptGracePeriod = kInterruptGracePeriod;
};

// Receives the child's output as it arrives, in chunks of any size.
using OutputHandler = std::function<void(std::string_view data)>;

// Which step of starting a child failed; carried as the detail of Child::Start's errors.
enum class StartStage { StdoutPipe, StderrPipe, Spawn };

// How a reaped child ended: exited with a status, or killed by a signal.
struct ExitStatus {
  int code = -1;   // the exit status, or -1 when killed by a signal
  int signal = 0;  // the signal that ended the child, or 0
  bool coreDumped = false;
  bool success() const { return code == 0; }
};

// A running child process. Wait() pumps its output, reacts to the context and reaps it. A Child
// dropped before Wait() has reaped it kills the child (its whole group when it has its own) and
// reaps it, so no child outlives its owner unnoticed and none is left a zombie.
class Child {
 public:
  // Spawns the child under ctx. A context that has already ended gives its error and no child.
  static Result<Child> Start(const Context& ctx, SpawnOptions options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  // The program's process ID. A child started with a parent-death signal is the program's parent,
  // a copy of this one that waits for it and ends as it ended; pid() is the program's still.
  pid_t pid() const { return programPid_; }

  // Delivers the piped output to the handlers (a missing handler drops its stream) until every
  // pipe has reached end of file, then reaps the child. When the context ends first, the child
  // (its group when it has its own) gets one SIGINT, the pipes keep being drained, and after the
  // grace period it gets SIGKILL. The result: success, the context's error when the context
  // ended during the run, else "exit status N" or "signal: killed" (ExitStatus as detail).
  // Handlers run on the calling thread.
  Result<void> Wait(const OutputHandler& onStdout, const OutputHandler& onStderr);

  // How the child ended, once Wait() has reaped it.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  Child(Context ctx, SpawnOptions options, pid_t pid, pid_t programPid)
      : ctx_(std::move(ctx)), options_(std::move(options)), pid_(pid), programPid_(programPid) {}
  void signal(int sig) const;
  void killAndReap();

  Context ctx_;
  SpawnOptions options_;
  pid_t pid_ = -1;         // the process this program started and reaps
  pid_t programPid_ = -1;  // the program's, which signals go to
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts a child and waits for it: Child::Start followed by Child::Wait.
Result<void> Run(const Context& ctx, SpawnOptions options, const OutputHandler& onStdout = {},
                 const OutputHandler& onStderr = {});

// The most output of a child that is kept in memory to be read as a whole (a credential helper's
// JSON, `terraform output -json`): far above any honest answer, and the bound on memory when a
// child floods its output or never stops. Streamed output is not bounded; it costs no memory.
inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024 * 1024;

// Run, keeping what the child prints on its piped streams (in arrival order) in out. Once that
// would pass limit, the rest is dropped, the child is stopped as an ended context stops it, and
// the result is the error "output larger than 64 MiB (the most kept in memory); the command was
// stopped".
Result<void> RunCaptured(const Context& ctx, SpawnOptions options, std::string& out,
                         std::size_t limit = kMaxCapturedOutput);

// The error text of an unsuccessful exit: "exit status 2", "signal: killed".
std::string ExitStatusText(const ExitStatus& status);

}  // namespace qvex::base
