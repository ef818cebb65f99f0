#include "base/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qvex::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;

void writeFile(const std::string& path, const std::string& content, fs::perms mode) {
  std::ofstream(path) << content;
  fs::permissions(path, mode);
}

// Runs from dir and puts the working directory back afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

SpawnOptions python(std::string script) {
  auto py = LookPath("python3");
  SpawnOptions o;
  o.path = py ? *py : "/usr/bin/python3";
  o.args = {"-u", "-c", std::move(script)};
  return o;
}

struct Captured {
  std::string out, err;
  Result<void> result;
};

Captured run(const Context& ctx, SpawnOptions o) {
  Captured c{.result = {}};
  c.result = base::Run(
      ctx, std::move(o), [&](std::string_view d) { c.out.append(d); },
      [&](std::string_view d) { c.err.append(d); });
  return c;
}

TEST(LookPath, FindsExecutablesOnAbsoluteEntriesOnly) {
  TempDir tmp;
  const std::string& d = tmp.path();
  fs::create_directories(d + "/abs");
  fs::create_directories(d + "/bin");
  fs::create_directories(d + "/abs/tool");  // a directory of the same name is no match
  writeFile(d + "/bin/tool", "#!/bin/sh\n", fs::perms::owner_all);
  writeFile(d + "/tool", "#!/bin/sh\n", fs::perms::owner_all);
  writeFile(d + "/abs/plain", "data\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(d + "/abs2");
  writeFile(d + "/abs2/tool", "#!/bin/sh\n", fs::perms::owner_all);
  writeFile(d + "/abs2/plain", "#!/bin/sh\n", fs::perms::owner_all);
  ScopedChdir cwd(d);

  struct Case {
    std::string name, path, want;
  };
  const std::string refused =
      R"(exec: "tool": cannot run executable found relative to current directory)";
  const Case cases[] = {
      {"tool", d + "/abs:" + d + "/abs2", d + "/abs2/tool"},
      {"tool", d + "//abs2/", d + "/abs2/tool"},
      // A non-executable file is passed over for a later match.
      {"plain", d + "/abs:" + d + "/abs2", d + "/abs2/plain"},
      {"tool", "bin", refused},
      {"tool", ".", refused},
      {"tool", "", refused},
      {"tool", d + "/abs::" + d + "/abs2", refused},  // the empty entry comes first
      {"tool", d + "/abs", R"(exec: "tool": executable file not found in $PATH)"},
      {"", d + "/abs2", R"(exec: "": executable file not found in $PATH)"},
      {"./tool", "", "./tool"},  // with a slash: used as it is, no search
      {"./missing", "", R"(exec: "./missing": stat ./missing: no such file or directory)"},
      {d + "/abs/plain", "", "exec: \"" + d + "/abs/plain\": permission denied"},
  };
  for (const auto& c : cases) {
    auto got = LookPath(c.name, c.path);
    std::string text = got ? *got : got.error().message();
    EXPECT_EQ(text, c.want) << "name " << c.name << " path " << c.path;
  }
}

TEST(Process, PassesArgumentsEnvironmentDirectoryAndInputVerbatim) {
  TempDir tmp;
  ScopedEnv inherited("QVEX_PROCESS_TEST_INHERITED", "inherited");
  ScopedEnv replaced("QVEX_PROCESS_TEST_REPLACED", "old");
  SpawnOptions o = shell(
      R"(printf '[%s]\n' "$@"; echo "$QVEX_PROCESS_TEST_INHERITED $QVEX_PROCESS_TEST_REPLACED )"
      R"($QVEX_PROCESS_TEST_ADDED"; pwd; cat)");
  o.args.insert(o.args.end(), {"argv0", "a b", "$HOME", "*", "'q'"});
  o.env = {{"QVEX_PROCESS_TEST_REPLACED", "new"}, {"QVEX_PROCESS_TEST_ADDED", "added"}};
  o.dir = tmp.path();
  o.input = "line one\nline two";
  Captured c = run(Context::background(), std::move(o));
  ASSERT_TRUE(c.result) << c.result.error().message();
  EXPECT_EQ(c.out, "[a b]\n[$HOME]\n[*]\n['q']\ninherited new added\n" +
                       fs::canonical(tmp.path()).string() + "\nline one\nline two");
  EXPECT_EQ(c.err, "");

  // Without input the child reads /dev/null: it sees end of input at once.
  Captured empty = run(Context::background(), shell("cat; echo done"));
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(empty.out, "done\n");
}

TEST(Process, LargeInputAndOutputFlowAtTheSameTime) {
  // Much more than a pipe holds, in both directions: a runner that wrote all input before
  // reading any output would deadlock with cat.
  std::string input;
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i)
    input += "input line " + std::to_string(i) + "\n";
  SpawnOptions o;
  o.path = "/bin/cat";
  o.input = input;
  Captured c = run(Context::background(), std::move(o));
  ASSERT_TRUE(c.result) << c.result.error().message();
  EXPECT_EQ(c.out.size(), input.size());
  EXPECT_TRUE(c.out == input);
}

TEST(Process, StreamsSeparatelyMergedOrDiscarded) {
  const std::string script = "echo 1; echo 2 >&2; echo 3; echo 4 >&2";
  Captured separate = run(Context::background(), shell(script));
  ASSERT_TRUE(separate.result);
  EXPECT_EQ(separate.out, "1\n3\n");
  EXPECT_EQ(separate.err, "2\n4\n");

  SpawnOptions merged = shell(script);
  merged.stderrMode = OutputMode::MergeWithStdout;
  Captured m = run(Context::background(), std::move(merged));
  ASSERT_TRUE(m.result);
  EXPECT_EQ(m.out, "1\n2\n3\n4\n");  // one pipe: arrival order is kept
  EXPECT_EQ(m.err, "");

  SpawnOptions discarded = shell(script);
  discarded.stderrMode = OutputMode::Discard;
  Captured d = run(Context::background(), std::move(discarded));
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.out, "1\n3\n");
  EXPECT_EQ(d.err, "");
}

TEST(Process, ExitStatusesBecomeErrorTexts) {
  struct Case {
    std::string script, want;
    int code, signal;
  };
  const Case cases[] = {
      {"exit 3", "exit status 3", 3, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"trap - INT; kill -INT $$", "signal: interrupt", -1, SIGINT},
  };
  for (const auto& c : cases) {
    Captured got = run(Context::background(), shell(c.script));
    ASSERT_FALSE(got.result) << c.script;
    EXPECT_EQ(got.result.error().message(), c.want);
    const ExitStatus* st = errors::as<ExitStatus>(got.result.error());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
  }
  EXPECT_TRUE(run(Context::background(), shell("exit 0")).result);
}

TEST(Process, StartFailuresSayWhatFailed) {
  SpawnOptions missing;
  missing.path = "/nonexistent/tool";
  auto r = Child::Start(Context::background(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
  ASSERT_NE(errors::as<StartStage>(r.error()), nullptr);
  EXPECT_EQ(*errors::as<StartStage>(r.error()), StartStage::Spawn);

  SpawnOptions badDir = shell("true");
  badDir.dir = "/nonexistent-dir";
  auto d = Child::Start(Context::background(), badDir);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "chdir /nonexistent-dir: no such file or directory");

  // A context that has already ended starts nothing.
  Context done = Context::background().withCancel();
  done.cancel();
  auto c = Child::Start(done, shell("true"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::is(c.error(), ErrCanceled));
}

// The program blocks SIGINT in every thread and may ignore SIGPIPE; the child must start with
// neither, or it could never be interrupted.
TEST(Process, ChildStartsWithEmptyMaskDefaultSignalsAndItsOwnGroup) {
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);

  // Fields of /proc/self/status are hexadecimal masks; SIGINT is bit 1, SIGPIPE bit 12.
  SpawnOptions o = shell(
      "grep -E '^(SigBlk|SigIgn):' /proc/self/status; "
      "echo pgrp=$(cut -d' ' -f5 /proc/$$/stat) pid=$$");
  o.ownProcessGroup = true;
  Captured c = run(Context::background(), std::move(o));

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  ASSERT_TRUE(c.result) << c.result.error().message();
  EXPECT_NE(c.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << c.out;
  auto ign = c.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long ignored = std::stoull(c.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  auto pg = c.out.find("pgrp=");
  ASSERT_NE(pg, std::string::npos);
  std::string ids = c.out.substr(pg);
  std::string pgrp = ids.substr(5, ids.find(' ') - 5);
  std::string pid = ids.substr(ids.find("pid=") + 4);
  pid.pop_back();
  EXPECT_EQ(pgrp, pid);
}

// A child that is to outlive this program is started another way (fork and exec, for the
// parent-death signal): it must come out set up exactly like any other.
TEST(Process, AChildThatMayOutliveThisProgramIsSetUpAlike) {
  TempDir tmp;
  auto both = [](SpawnOptions o) {
    SpawnOptions orphanable = o;
    orphanable.parentDeathSignal = SIGINT;
    Captured plain = run(Context::background(), std::move(o));
    Captured other = run(Context::background(), std::move(orphanable));
    return std::pair{std::move(plain), std::move(other)};
  };
  SpawnOptions full = shell(
      R"(printf '[%s]\n' "$@"; echo "$QVEX_PROCESS_TEST_ADDED"; pwd; cat; echo 2 >&2; )"
      R"(grep -E '^(SigBlk|SigIgn):' /proc/self/status; )"
      R"(echo pgrp=$(cut -d' ' -f5 /proc/$$/stat) pid=$$ | awk '{print ($1 == "pgrp=" substr($2, 5))}')");
  full.args.insert(full.args.end(), {"argv0", "a b", "*"});
  full.env = {{"QVEX_PROCESS_TEST_ADDED", "added"}};
  full.dir = tmp.path();
  full.input = "input";
  full.ownProcessGroup = true;
  auto [plain, other] = both(full);
  ASSERT_TRUE(plain.result) << plain.result.error().message();
  ASSERT_TRUE(other.result) << other.result.error().message();
  // glibc's posix_spawn leaves its own internal signals (32 and 33) ignored in the child; only
  // the ordinary ones must match.
  auto ordinaryIgnored = [](std::string& out) {
    auto at = out.find("SigIgn:\t");
    if (at == std::string::npos) return ~0ull;
    unsigned long long mask = std::stoull(out.substr(at + 8, 16), nullptr, 16);
    out.erase(at, 8 + 16 + 1);
    return mask & 0x7fffffffull;
  };
  EXPECT_EQ(ordinaryIgnored(other.out), ordinaryIgnored(plain.out));
  EXPECT_EQ(other.out, plain.out);
  EXPECT_EQ(other.err, plain.err);
  EXPECT_NE(other.out.find("[a b]\n[*]\nadded\n"), std::string::npos) << other.out;

  for (OutputMode mode : {OutputMode::MergeWithStdout, OutputMode::Discard}) {
    SpawnOptions o = shell("echo 1; echo 2 >&2; echo 3");
    o.stderrMode = mode;
    auto [p, q] = both(o);
    EXPECT_EQ(q.out, p.out);
    EXPECT_EQ(q.err, p.err);
  }
  SpawnOptions failing = shell("exit 3");
  auto [p, q] = both(failing);
  EXPECT_EQ(q.result.error().message(), "exit status 3");

  SpawnOptions missing;
  missing.path = "/nonexistent/tool";
  missing.parentDeathSignal = SIGINT;
  auto r = Child::Start(Context::background(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
}

// This program killed outright: the child gets its one SIGINT and may still print its last lines
// (no SIGPIPE from a pipe without reader) before it stops.
TEST(Process, AKilledParentLeavesTheChildItsInterruptAndAWritableOutput) {
  TempDir tmp;
  const std::string ready = tmp / "ready", saved = tmp / "saved";
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent to be killed: starts the child and waits for its own end.
    SpawnOptions o = shell(
        "trap 'i=0; while [ $i -lt 2000 ]; do echo \"saving state, line $i\"; i=$((i+1)); done; "
        "echo saved > \"$1\"; exit 0' INT; echo $$ > \"$2\"; while :; do sleep 0.05; done");
    o.args.insert(o.args.end(), {"sh", saved, ready});
    o.ownProcessGroup = true;
    o.parentDeathSignal = SIGINT;
    auto child = Child::Start(Context::background(), std::move(o));
    if (!child) ::_exit(1);
    for (;;) ::pause();
  }
  auto waitFor = [](const std::string& path) {
    for (int i = 0; i < 400 && !fs::exists(path); ++i) ::usleep(25000);
    return fs::exists(path);
  };
  bool started = waitFor(ready) && fs::file_size(ready) > 0;
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(waitFor(saved)) << "the child was not interrupted, or died writing its output";
  pid_t child = 0;
  std::ifstream(ready) >> child;
  if (child > 0) ::kill(child, SIGKILL);  // in case it never stopped
}

// The kernel sends the parent-death signal each time the child passes to a new parent, and a
// killed program's threads die one by one, each handing its children to the next: Terraform, told
// twice, quits without saving its state. A queued signal counts what arrives.
TEST(Process, AKilledParentWithManyThreadsInterruptsTheChildOnce) {
  TempDir tmp;
  const std::string ready = tmp / "ready", count = tmp / "count";
  const int sig = SIGRTMIN + 1;
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    for (int i = 0; i < 6; ++i) {
      std::thread([] {
        for (;;) ::pause();
      }).detach();
    }
    SpawnOptions o = python(
        "import os, signal, sys, time\n"
        "sig = signal.SIGRTMIN + 1\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, [sig])\n"
        "open(sys.argv[2], 'w').write(str(os.getpid()))\n"
        "n, first, start = 0, None, time.monotonic()\n"
        "while time.monotonic() - (first or start) < (1 if first else 30):\n"
        "    if signal.sigtimedwait([sig], 0.1):\n"
        "        n, first = n + 1, first or time.monotonic()\n"
        "open(sys.argv[1], 'w').write(str(n))\n");
    o.args.insert(o.args.end(), {count, ready});
    o.ownProcessGroup = true;
    o.parentDeathSignal = sig;
    auto child = Child::Start(Context::background(), std::move(o));
    if (!child) ::_exit(1);
    for (;;) ::pause();
  }
  auto waitFor = [](const std::string& path) {
    for (int i = 0; i < 400 && !(fs::exists(path) && fs::file_size(path) > 0); ++i) ::usleep(25000);
    return fs::exists(path) && fs::file_size(path) > 0;
  };
  bool started = waitFor(ready);
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(waitFor(count)) << "the child never ended";
  std::string n;
  std::ifstream(count) >> n;
  EXPECT_EQ(n, "1");
}

// Terraform takes seconds to stop once interrupted; a parent that dies meanwhile (a second SIGTERM,
// SIGKILL) must not interrupt it again through the parent-death signal. Nor does a SIGINT that
// someone else sends the parent's group reach the child.
TEST(Process, AnInterruptedChildIsNotInterruptedAgainWhenItsParentDies) {
  TempDir tmp;
  const std::string ready = tmp / "ready", interrupted = tmp / "interrupted", count = tmp / "count";
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent to be killed, in a group of its own, its stop signals taken as the program's.
    ::setpgid(0, 0);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    Context ctx = Context::background().withCancel();
    std::thread([ctx, stops] {
      int sig = 0;
      while (sigwait(&stops, &sig) == 0) {
        if (sig == SIGTERM) ctx.cancel();
      }
    }).detach();
    SpawnOptions o = python(
        "import os, signal, sys, time\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])\n"
        "open(sys.argv[3], 'w').write(str(os.getpid()))\n"
        "n, first, start = 0, None, time.monotonic()\n"
        "while time.monotonic() - (first or start) < (1.5 if first else 60):\n"
        "    if signal.sigtimedwait([signal.SIGINT], 0.05):\n"
        "        n += 1\n"
        "        print('interrupted', n)\n"
        "        if first is None:\n"
        "            first = time.monotonic()\n"
        "            open(sys.argv[1], 'w').close()\n"
        "open(sys.argv[2], 'w').write(str(n))\n");
    o.args.insert(o.args.end(), {interrupted, count, ready});
    o.ownProcessGroup = true;
    o.parentDeathSignal = SIGINT;
    (void)base::Run(ctx, std::move(o), [](std::string_view) {}, {});
    ::_exit(0);
  }
  auto waitFor = [](const std::string& path) {
    for (int i = 0; i < 400 && !(fs::exists(path) && fs::file_size(path) > 0); ++i) ::usleep(25000);
    return fs::exists(path) && fs::file_size(path) > 0;
  };
  bool started = waitFor(ready);
  ::killpg(parent, SIGINT);
  ::usleep(300000);
  bool passedOnAnotherSendersInterrupt = fs::exists(interrupted);
  ::kill(parent, SIGTERM);
  for (int i = 0; i < 400 && !fs::exists(interrupted); ++i) ::usleep(25000);
  bool interruptedOnce = fs::exists(interrupted);
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_FALSE(passedOnAnotherSendersInterrupt);
  ASSERT_TRUE(interruptedOnce) << "the cancelled context did not interrupt the child";
  ASSERT_TRUE(waitFor(count)) << "the child never ended";
  std::string n;
  std::ifstream(count) >> n;
  EXPECT_EQ(n, "1");
}

// A child that reports every SIGINT and exits after the first, or (ignore) never.
constexpr const char* kInterruptible = R"(
import signal, sys, time
ignore = len(sys.argv) > 1
def on_int(*_):
    print("INT", flush=True)
    if not ignore:
        sys.exit(5)
signal.signal(signal.SIGINT, on_int)
print("ready", flush=True)
while True:
    time.sleep(0.01)
)";

TEST(Process, CancellationInterruptsTheGroupOnceAndReturnsTheContextError) {
  Context ctx = Context::background().withCancel();
  SpawnOptions o = python(kInterruptible);
  o.ownProcessGroup = true;
  std::string out;
  auto r = base::Run(ctx, std::move(o), [&](std::string_view d) {
    out.append(d);
    if (out.find("ready\n") != std::string::npos) ctx.cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(errors::is(r.error(), ErrCanceled));
  EXPECT_EQ(out, "ready\nINT\n");
}

TEST(Process, DeadlineInterruptsTheChild) {
  Context ctx = Context::background().withTimeout(1s);
  // A shell sets its trap within milliseconds; an interpreter starting up on a loaded machine
  // might not have its handler in place when the deadline passes.
  SpawnOptions o = shell("trap 'echo INT; exit 5' INT; echo ready; while :; do sleep 0.01; done");
  o.ownProcessGroup = true;
  auto child = Child::Start(ctx, std::move(o));
  ASSERT_TRUE(child);
  std::string out;
  auto r = child->Wait([&](std::string_view d) { out.append(d); }, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(out.find("INT\n") != std::string::npos) << out;
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->code, 5);
}

TEST(Process, ChildThatOutlivesTheGracePeriodIsKilled) {
  Context ctx = Context::background().withCancel();
  SpawnOptions o = python(kInterruptible);
  o.args.push_back("ignore");
  o.ownProcessGroup = true;
  o.interruptGracePeriod = 300ms;
  auto child = Child::Start(ctx, std::move(o));
  ASSERT_TRUE(child);
  std::string out;
  auto r = child->Wait(
      [&](std::string_view d) {
        out.append(d);
        if (out.find("ready\n") != std::string::npos) ctx.cancel();
      },
      {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(out, "ready\nINT\n");  // one interrupt only, then SIGKILL
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->signal, SIGKILL);
}

TEST(Process, CapturedOutputIsBoundedAndAFloodStopsTheChild) {
  std::string out;
  auto r = RunCaptured(Context::background(), shell("echo out; echo err >&2"), out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, "out\nerr\n");

  // A child that would print for ever: stopped, with what fitted kept.
  out.clear();
  SpawnOptions flood = shell("yes");
  flood.ownProcessGroup = true;  // the interrupt reaches yes, not only the shell
  r = RunCaptured(Context::background(), std::move(flood), out, 100000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "output larger than 100000 bytes (the most kept in memory); the command was stopped");
  EXPECT_LE(out.size(), 100000u);
  EXPECT_EQ(out.substr(0, 4), "y\ny\n");
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  {
    SpawnOptions o;
    o.path = "/bin/sleep";
    o.args = {"600"};
    o.ownProcessGroup = true;
    auto child = Child::Start(Context::background(), std::move(o));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped, not a zombie: the pid no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ChildThatClosesItsOutputEarlyIsStillWaitedForAndInterruptible) {
  // The pipes reach end of file long before the child ends; the wait that follows must still
  // end with the context.
  Context ctx = Context::background().withTimeout(500ms);
  SpawnOptions o = shell("echo bye; exec >&- 2>&-; exec sleep 600");
  o.ownProcessGroup = true;
  auto child = Child::Start(ctx, std::move(o));
  ASSERT_TRUE(child);
  std::string out;
  auto r = child->Wait([&](std::string_view d) { out.append(d); }, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_EQ(out, "bye\n");
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->signal, SIGINT);
}

}  // namespace
}  // namespace qvex::base
