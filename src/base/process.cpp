// Child processes: executable lookup, spawning without a shell, output pumping, cancellation.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace qvex::base {

namespace {

using Clock = Context::Clock;

// Once a child has been killed, how long its pipes are still drained. A process that escaped the
// child's group may hold them open for ever; it must not hold this program too.
constexpr std::chrono::seconds kKilledDrainPeriod{5};
// Without a process descriptor to wait on, how often a child that closed its output is checked.
constexpr std::chrono::milliseconds kReapPollInterval{20};
constexpr std::size_t kReadChunk = 64 * 1024;
// The pipe buffer of a child that is to outlive this program (the most an unprivileged process may
// ask for by default).
constexpr int kOrphanPipeSize = 1024 * 1024;

// Why file cannot be executed, or nothing when it can.
std::optional<std::string> notExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return pathError("stat", file, errno).message();
  if (S_ISDIR(st.st_mode)) return errnoText(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int e = errno;
  if (e != ENOSYS && e != EPERM) return errnoText(e);
  if (st.st_mode & 0111) return std::nullopt;
  return errnoText(EACCES);
}

Error execError(std::string_view name, std::string_view reason) {
  return Error("exec: " + quote(name) + ": " + std::string(reason));
}

// The inherited environment without the removed names and with the overrides applied (an
// override replaces every inherited entry of its name and comes last).
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides,
    const std::vector<std::string>& removed) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const auto& kv) { return kv.first == key; }) ||
                    std::find(removed.begin(), removed.end(), key) != removed.end();
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attribute objects for the duration of one posix_spawn call.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

Result<std::pair<UniqueFd, UniqueFd>> makePipe(std::optional<StartStage> stage) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::string message = "pipe: " + errnoText(errno);
    if (stage) return Error(std::move(message), *stage);
    return Error(std::move(message), StartStage::Spawn);
  }
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A write that reports a reader that went away as EPIPE instead of killing this program with
// SIGPIPE. The signal is blocked for this thread only, and a pending one is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int e = errno;
  if (n < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

int pollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000));
}

void earliest(std::optional<Clock::time_point>& acc, std::optional<Clock::time_point> t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

UniqueFd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return UniqueFd();
}

ExitStatus decodeWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.coreDumped = WCOREDUMP(st);
  }
  return s;
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (auto why = notExecutable(file)) return execError(name, *why);
    return file;
  }
  if (!file.empty()) {
    std::string_view list;
    if (path) {
      list = *path;
    } else if (const char* env = std::getenv("PATH")) {
      list = env;
    }
    std::size_t i = 0;
    while (i <= list.size()) {
      std::size_t j = list.find(':', i);
      if (j == std::string_view::npos) j = list.size();
      std::string dir(list.substr(i, j - i));
      i = j + 1;
      if (dir.empty()) dir = ".";
      std::string candidate = CleanPath(dir + "/" + file);
      if (notExecutable(candidate)) continue;
      // Found through the working directory: running it would run whatever sits there.
      if (candidate.front() != '/') {
        return execError(name, "cannot run executable found relative to current directory");
      }
      return candidate;
    }
  }
  return execError(name, "executable file not found in $PATH");
}

std::string ExitStatusText(const ExitStatus& status) {
  if (status.signal == 0) return "exit status " + std::to_string(status.code);
  std::string name;
  if (const char* d = sigdescr_np(status.signal)) name = d;
  if (name.empty()) name = "signal " + std::to_string(status.signal);
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string text = "signal: " + name;
  if (status.coreDumped) text += " (core dumped)";
  return text;
}

namespace {

// The descriptors a child gets: what becomes its standard input, output and error (-1: /dev/null
// or this program's own, as the options say), and the read ends of its output pipes.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
  int outRead = -1;
  int errRead = -1;
};

// The signals this program blocks in every thread (one thread takes them with sigwait) or ignores
// (SIGPIPE): both would survive exec, and a child that cannot see SIGINT can never be interrupted.
// A child starts with an empty mask and these at their defaults; other dispositions stay as the
// operator's environment set them (nohup's SIGHUP, for one).
constexpr int kDefaultSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD};

Result<pid_t> spawn(const SpawnOptions& options, const ChildFds& fds, std::vector<char*>& argv,
                    std::vector<char*>& envp) {
  SpawnAttrs sa;
  if (fds.in >= 0) {
    posix_spawn_file_actions_adddup2(&sa.actions, fds.in, 0);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (options.stdoutMode) {
    case OutputMode::Pipe:
      posix_spawn_file_actions_adddup2(&sa.actions, fds.out, 1);
      break;
    case OutputMode::Discard:
    case OutputMode::MergeWithStdout:  // meaningless for standard output itself
      posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
      break;
    case OutputMode::Inherit:
      break;
  }
  switch (options.stderrMode) {
    case OutputMode::Pipe:
      posix_spawn_file_actions_adddup2(&sa.actions, fds.err, 2);
      break;
    case OutputMode::Discard:
      posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case OutputMode::MergeWithStdout:
      posix_spawn_file_actions_adddup2(&sa.actions, 1, 2);
      break;
    case OutputMode::Inherit:
      break;
  }
  if (!options.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&sa.actions, options.dir.c_str());
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, options.path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    return Error("fork/exec " + options.path + ": " + errnoText(rc), StartStage::Spawn);
  }
  return pid;
}

// Puts fd at target in a forked child, or /dev/null opened with flags when fd is -1. Only
// async-signal-safe calls: the child of a threaded program may find any lock held.
bool placeFd(int fd, int target, int devNullFlags) {
  if (fd >= 0) return ::dup2(fd, target) == target;
  int null = ::open("/dev/null", devNullFlags);
  if (null < 0) return false;
  if (null == target) return true;
  bool ok = ::dup2(null, target) == target;
  ::close(null);
  return ok;
}

// What forkExec's two processes report to this one through a close-on-exec pipe, in records
// that a pipe delivers whole.
struct StartReport {
  enum Kind : int { ProgramPid, ExecErrno } kind;
  int value;
};

struct StartedPids {
  pid_t reaped;   // this program's child
  pid_t program;  // the program run
};

// Closes every file descriptor but keep; async-signal-safe.
void closeAllBut(int keep) {
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= std::min(last, 65535u); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep > 0) closeRange(0, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0u);
}

// How this program asks the middle process to interrupt the program. Not SIGINT itself: a Ctrl-C
// at the terminal reaches the middle process too, and while that SIGINT was still pending there a
// second one from this program would merge into it and be lost with the terminal's sender.
constexpr int kRelaySignal = SIGUSR1;

// The program's parent between this process and it: until the program is interrupted it dies
// with the thread that started it and so hands the program to a new parent once (one parent-death
// signal); it waits for the program and ends as it ended. This program interrupts the program
// through it (kRelaySignal, from parent alone): the middle process first stops dying with this
// program, so that this program's end, however it comes (a second SIGTERM, SIGKILL), no longer
// hands the program to a new parent and with it a second SIGINT. The interrupt reaches the
// program once either way: when this program dies before the request is taken, the middle
// process is killed and the parent-death signal is the one. The signals it waits for are blocked
// and taken synchronously: no handler runs here. From fork on only async-signal-safe calls.
[[noreturn]] void waitAndEndAlike(pid_t parent, pid_t program, pid_t interruptTarget,
                                  const sigset_t& waited) {
  siginfo_t info{};
  bool passedOn = false;
  for (;;) {
    // WNOWAIT: the program stays a zombie, so its ID is not reused while this program may still
    // signal it; whoever inherits the zombie reaps it.
    info = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno != EINTR) ::_exit(127);
      continue;
    }
    if (info.si_pid == program) break;
    siginfo_t got{};
    const int sig = ::sigwaitinfo(&waited, &got);
    if (sig == kRelaySignal && !passedOn && got.si_code == SI_USER && got.si_pid == parent) {
      passedOn = true;
      ::prctl(PR_SET_PDEATHSIG, 0);
      ::kill(interruptTarget, SIGINT);
    }
    // SIGCHLD, or an interrupted wait: the loop looks at the program again.
  }
  if (info.si_code == CLD_EXITED) ::_exit(info.si_status);
  const int sig = info.si_status;
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// posix_spawn with a parent-death signal, which posix_spawn cannot set: fork, then from the
// children's side nothing but async-signal-safe calls up to exec. A failure to exec comes back
// through a close-on-exec pipe, so the error reads as posix_spawn's would.
Result<StartedPids> forkExec(const SpawnOptions& options, const ChildFds& fds,
                             std::vector<char*>& argv, std::vector<char*>& envp) {
  auto report = makePipe(StartStage::Spawn);
  if (!report) return report.error();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0)
    return Error("fork/exec " + options.path + ": " + errnoText(errno), StartStage::Spawn);
  if (pid == 0) {
    const int out = report->second.get();
    auto send = [out](StartReport::Kind kind, int value) {
      StartReport r{kind, value};
      (void)!::write(out, &r, sizeof r);
    };
    auto die = [&](int e) {
      send(StartReport::ExecErrno, e);
      ::_exit(127);
    };
    // The middle process: it goes with the thread that started it, however often it is told,
    // until it has passed the interrupt on (waitAndEndAlike).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    if (::getppid() != parent) die(ESRCH);
    // A Ctrl-C at the terminal is the program's to handle (or this program's to pass on), not a
    // reason for the middle process to die and interrupt the program a second time. The request
    // to pass the interrupt on and the program's end are waited for (waitAndEndAlike): blocked
    // from here on, so that neither is lost before the wait.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);  // ignored, the program's end would be reaped unseen
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, kRelaySignal);
    sigaddset(&waited, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &waited, nullptr);
    const pid_t middle = ::getpid();
    pid_t program = ::fork();
    if (program < 0) die(errno);
    if (program == 0) {
      if (::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal) != 0) die(errno);
      // The middle process may have died before the line above: nobody would send the signal.
      if (::getppid() != middle) die(ESRCH);
      if (options.ownProcessGroup && ::setpgid(0, 0) != 0) die(errno);
      if (!placeFd(fds.in, 0, O_RDONLY)) die(errno);
      if (options.stdoutMode != OutputMode::Inherit && !placeFd(fds.out, 1, O_WRONLY)) die(errno);
      if (options.stderrMode == OutputMode::MergeWithStdout) {
        if (::dup2(1, 2) != 2) die(errno);
      } else if (options.stderrMode != OutputMode::Inherit && !placeFd(fds.err, 2, O_WRONLY)) {
        die(errno);
      }
      // The program keeps the read ends of its own output pipes: once this program is gone they
      // still have a reader, so its next line does not kill it with SIGPIPE before it has stopped
      // and saved its state.
      for (int keep : {fds.outRead, fds.errRead}) {
        if (keep >= 0 && ::fcntl(keep, F_SETFD, 0) != 0) die(errno);
      }
      if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) die(errno);
      for (int sig : kDefaultSignals) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(options.path.c_str(), argv.data(), envp.data());
      die(errno);
    }
    // Nothing of this program's stays open here: the program's standard input must see its end
    // when this program closes it, and this program's own output must not outlive it.
    closeAllBut(out);
    send(StartReport::ProgramPid, program);
    ::close(out);
    waitAndEndAlike(parent, program, options.ownProcessGroup ? -program : program, waited);
  }
  report->second.reset();
  // Until both ends are closed: the middle process's after it sent the program's ID, the
  // program's at exec.
  pid_t program = -1;
  int execErrno = 0;
  StartReport r{};
  for (;;) {
    ssize_t n = ::read(report->first.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == StartReport::ProgramPid) program = r.value;
    if (r.kind == StartReport::ExecErrno && execErrno == 0) execErrno = r.value;
  }
  if (execErrno != 0 || program <= 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error("fork/exec " + options.path + ": " + errnoText(execErrno != 0 ? execErrno : EIO),
                 StartStage::Spawn);
  }
  return StartedPids{pid, program};
}

}  // namespace

Result<Child> Child::Start(const Context& ctx, SpawnOptions options) {
  if (auto e = ctx.err()) return *e;
  if (!options.dir.empty()) {
    struct stat st {};
    if (::stat(options.dir.c_str(), &st) != 0) {
      return Error(pathError("chdir", options.dir, errno).message(), StartStage::Spawn);
    }
    if (!S_ISDIR(st.st_mode)) {
      return Error(pathError("chdir", options.dir, ENOTDIR).message(), StartStage::Spawn);
    }
  }

  UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (options.input) {
    auto p = makePipe(std::nullopt);
    if (!p) return p.error();
    std::tie(inRead, inWrite) = std::move(*p);
  }
  if (options.stdoutMode == OutputMode::Pipe) {
    auto p = makePipe(StartStage::StdoutPipe);
    if (!p) return p.error();
    std::tie(outRead, outWrite) = std::move(*p);
  }
  if (options.stderrMode == OutputMode::Pipe) {
    auto p = makePipe(StartStage::StderrPipe);
    if (!p) return p.error();
    std::tie(errRead, errWrite) = std::move(*p);
  }

  if (options.parentDeathSignal != 0) {
    // Room for what the child prints while it stops after this program died, read by no one.
    for (int w : {outWrite.get(), errWrite.get()}) {
      if (w >= 0) (void)::fcntl(w, F_SETPIPE_SZ, kOrphanPipeSize);
    }
  }
  ChildFds fds{inRead.get(), outWrite.get(), errWrite.get(), outRead.get(), errRead.get()};

  std::vector<std::string> argvStrings;
  argvStrings.reserve(options.args.size() + 1);
  argvStrings.push_back(options.path);
  argvStrings.insert(argvStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = childEnvironment(options.env, options.unsetEnv);
  std::vector<char*> argv = cStrings(argvStrings);
  std::vector<char*> envp = cStrings(envStrings);

  Result<StartedPids> pids = StartedPids{};
  if (options.parentDeathSignal != 0) {
    pids = forkExec(options, fds, argv, envp);
  } else if (auto pid = spawn(options, fds, argv, envp)) {
    pids = StartedPids{*pid, *pid};
  } else {
    pids = pid.error();
  }
  if (!pids) return pids.error();

  Child child(ctx, std::move(options), pids->reaped, pids->program);
  if (inWrite) {
    ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    child.stdin_ = std::move(inWrite);
  }
  child.stdout_ = std::move(outRead);
  child.stderr_ = std::move(errRead);
  return child;
}

Child::Child(Child&& other) noexcept
    : ctx_(other.ctx_),
      options_(std::move(other.options_)),
      pid_(std::exchange(other.pid_, -1)),
      programPid_(std::exchange(other.programPid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)) {}

Child::~Child() {
  if (pid_ > 0 && !status_) killAndReap();
}

void Child::signal(int sig) const {
  if (pid_ <= 0 || status_) return;
  // Through the middle process, which then outlives this program (waitAndEndAlike).
  if (sig == SIGINT && pid_ != programPid_) {
    ::kill(pid_, kRelaySignal);
    return;
  }
  ::kill(options_.ownProcessGroup ? -programPid_ : programPid_, sig);
}

void Child::killAndReap() {
  signal(SIGKILL);
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = decodeWaitStatus(st);
}

Result<void> Child::Wait(const OutputHandler& onStdout, const OutputHandler& onStderr) {
  if (pid_ <= 0) return Error("exec: not started");
  if (status_) return Error("exec: Wait was already called");

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    Error err("eventfd: " + errnoText(errno));
    killAndReap();
    return err;
  }
  // Declared after the eventfd, so it is unregistered (and any running callback has finished)
  // before the eventfd is closed.
  CancelRegistration onCancel = ctx_.onCancel([fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  UniqueFd pidfd = openPidfd(pid_);

  std::string_view input = options_.input ? std::string_view(*options_.input) : std::string_view();
  std::vector<char> buf(kReadChunk);
  std::optional<Error> ctxErr;
  std::optional<Clock::time_point> graceEnd, drainEnd;
  bool killed = false;

  for (;;) {
    bool pipesOpen = stdout_ || stderr_;
    if (!pipesOpen) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = decodeWaitStatus(st);
        break;
      }
      if (r < 0 && errno != EINTR) {
        // Not our child any more (someone else reaped it): nothing left to wait for.
        Error err("wait: " + errnoText(errno));
        status_ = ExitStatus{};
        return err;
      }
    }

    auto now = Clock::now();
    if (!ctxErr) {
      if (auto e = ctx_.err()) {
        ctxErr = e;
        signal(SIGINT);
        graceEnd = now + options_.interruptGracePeriod;
      }
    }
    if (graceEnd && !killed && now >= *graceEnd) {
      signal(SIGKILL);
      killed = true;
      drainEnd = now + kKilledDrainPeriod;
    }
    if (drainEnd && now >= *drainEnd) {
      stdout_.reset();
      stderr_.reset();
      stdin_.reset();
      continue;
    }

    std::vector<pollfd> fds;
    auto watch = [&](int fd, short events) {
      fds.push_back(pollfd{fd, events, 0});
      return fds.size() - 1;
    };
    std::optional<std::size_t> outIdx, errIdx, inIdx;
    if (stdout_) outIdx = watch(stdout_.get(), POLLIN);
    if (stderr_) errIdx = watch(stderr_.get(), POLLIN);
    if (stdin_) inIdx = watch(stdin_.get(), POLLOUT);
    if (!ctxErr) watch(wake.get(), POLLIN);
    if (!pipesOpen && pidfd) watch(pidfd.get(), POLLIN);

    std::optional<Clock::time_point> until;
    if (!ctxErr) earliest(until, ctx_.deadline());
    if (graceEnd && !killed) earliest(until, graceEnd);
    earliest(until, drainEnd);
    if (!pipesOpen && !pidfd) earliest(until, now + kReapPollInterval);

    int n = ::poll(fds.data(), fds.size(), pollTimeout(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err("poll: " + errnoText(errno));
      killAndReap();
      return err;
    }
    if (n == 0) continue;

    auto pump = [&](std::optional<std::size_t> idx, UniqueFd& fd, const OutputHandler& handler) {
      if (!idx || fds[*idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        if (handler) handler(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    pump(outIdx, stdout_, onStdout);
    pump(errIdx, stderr_, onStderr);
    if (inIdx && fds[*inIdx].revents != 0) {
      ssize_t put = writeWithoutSigpipe(stdin_.get(), input.data(), input.size());
      if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
      // Closing the pipe once everything is written is how the child sees end of input; a
      // child that stopped reading simply does not get the rest.
      if (input.empty() || (put < 0 && errno != EINTR && errno != EAGAIN)) stdin_.reset();
    }
  }
  stdin_.reset();

  if (ctxErr) return *ctxErr;
  if (!status_->success()) return Error(ExitStatusText(*status_), *status_);
  return {};
}

Result<void> Run(const Context& ctx, SpawnOptions options, const OutputHandler& onStdout,
                 const OutputHandler& onStderr) {
  auto child = Child::Start(ctx, std::move(options));
  if (!child) return child.error();
  return child->Wait(onStdout, onStderr);
}

Result<void> RunCaptured(const Context& ctx, SpawnOptions options, std::string& out,
                         std::size_t limit) {
  Context run = ctx.withCancel();
  bool over = false;
  auto collect = [&](std::string_view data) {
    if (over) return;
    if (data.size() > limit - std::min(limit, out.size())) {
      over = true;
      run.cancel();
      return;
    }
    out.append(data);
  };
  auto ran = Run(run, std::move(options), collect, collect);
  if (over) {
    return Error("output larger than " + SizeText(limit) +
                 " (the most kept in memory); the command was stopped");
  }
  return ran;
}

}  // namespace qvex::base
