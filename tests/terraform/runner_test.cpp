// The Terraform operations, run against the fake terraform of tests/fakes.
#include "terraform/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/fd_capture.h"
#include "support/scoped_env.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "terraform/outputs.h"

namespace qvex::terraform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kFakes = ::qvex::testing::SourceDir() + "/tests/fakes";
const std::string kFake = kFakes + "/terraform";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
}

using testing::ScopedEnv;
using testing::TempDir;

// Each test gets a module directory, an invocation log of the fake, and a Client that runs the
// fake (found on PATH, like the real executable).
class Runner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ScopedEnv path("PATH", kFakes + ":" + std::getenv("PATH"));
    auto r = InitClient(base::Logger());
    ASSERT_TRUE(r) << r.error().message();
    tf = new Client(std::move(*r));
  }
  static void TearDownTestSuite() {
    delete tf;
    tf = nullptr;
  }

  void SetUp() override {
    dir_ = root_ + "/module.state";
    fs::create_directory(dir_);
    log_ = std::make_unique<ScopedEnv>("FAKE_TF_LOG", root_ + "/invocations.jsonl");
  }

  void control(const std::string& jsonText) { writeFile(dir_ + "/fake-tf.json", jsonText); }

  // The fake's invocations so far, one JSON object each.
  std::vector<json> invocations() const {
    std::vector<json> out;
    std::ifstream in(root_ + "/invocations.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  std::string cmd(const std::vector<std::string>& args) const { return commandLine(kFake, args); }

  // The runner of the suite, built once like the program builds it.
  static Client* tf;
  TempDir tmp_{"qvex-tf"};
  std::string root_ = tmp_.path(), dir_;
  std::unique_ptr<ScopedEnv> log_;
};

Client* Runner::tf = nullptr;

TEST_F(Runner, InitClientFindsTerraformOnThePathOnly) {
  ASSERT_NE(tf, nullptr);
  EXPECT_EQ(tf->tf, kFake);

  std::string empty = root_ + "/empty";
  fs::create_directory(empty);
  {
    ScopedEnv path("PATH", empty);
    auto r = InitClient(base::Logger());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to lookup for terraform binary with name \"terraform\": exec: "
              "\"terraform\": executable file not found in $PATH");
  }
  {
    // Through the working directory: refused, even though it is there.
    ScopedEnv path("PATH", ":" + empty);
    auto old = fs::current_path();
    fs::current_path(kFakes);
    auto r = InitClient(base::Logger());
    fs::current_path(old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to lookup for terraform binary with name \"terraform\": exec: "
              "\"terraform\": cannot run executable found relative to current directory");
  }
}

TEST_F(Runner, ApplyStreamsLinesOfBothStreamsAsTheyCome) {
  writeFile(dir_ + "/main.tf", "");
  control(R"({"apply": {"steps": [
      {"out_raw": "Plan: 1 to add\r\nstill\rone line\r\n"},
      {"err": "Warning: deprecated"},
      {"out_long_line": 65535},
      {"out_raw": "Apply complete!"}]}})");
  base::Result<void> r;
  std::string out, err;
  {
    testing::FdCapture o(STDOUT_FILENO), e(STDERR_FILENO);
    r = Apply(base::Context::background(), *tf, dir_);
    out = o.finish();
    err = e.finish();
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "Initializing modules...\nTerraform has been successfully initialized!\n"
            "Plan: 1 to add\nstill\rone line\n" +
                std::string(65535, 'x') + "\nApply complete!\n");
  EXPECT_EQ(err, "Warning: deprecated\n");

  auto calls = invocations();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], json(initArgs(dir_)));
  EXPECT_EQ(calls[1]["args"], json(applyArgs(dir_)));
  for (const auto& c : calls) {
    EXPECT_EQ(c["stdin_devnull"], true);
    EXPECT_EQ(c["own_process_group"], true);
    EXPECT_EQ(c["blocked_signals"], json::array());
  }
}

TEST_F(Runner, OverlongLineStopsOnlyItsOwnStreamAndTerraformKeepsRunning) {
  // After the long line comes far more than a pipe holds: if the rest of stdout were not
  // drained, the fake would block and the deadline below would end the test instead.
  control(R"({"apply": {"steps": [
      {"out": "before"},
      {"out_long_line": 71680},
      {"out": "after, discarded"},
      {"out_mb": 2},
      {"err": "stderr still streamed"},
      {"out": "discarded too"}]}})");
  base::Result<void> r;
  std::string out, err;
  {
    testing::FdCapture o(STDOUT_FILENO), e(STDERR_FILENO);
    r = Apply(base::Context::background().withTimeout(120s), *tf, dir_);
    out = o.finish();
    err = e.finish();
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, "Terraform initialized in an empty directory!\nbefore\n");
  EXPECT_EQ(err,
            "Error reading from pipe: line too long: 65536 bytes or more\n"
            "stderr still streamed\n");
  EXPECT_EQ(invocations().back()["exit"], 0);
}

TEST_F(Runner, ManyMegabytesStreamThroughWhole) {
  control(R"({"apply": {"steps": [{"out_mb": 16}, {"out": "done"}]}})");
  base::Result<void> r;
  std::string out;
  {
    testing::FdCapture o(STDOUT_FILENO);
    r = Apply(base::Context::background(), *tf, dir_);
    out = o.finish();
  }
  ASSERT_TRUE(r) << r.error().message();
  const std::string init = "Terraform initialized in an empty directory!\n";
  ASSERT_EQ(out.size(), init.size() + 16u * 1024 * 1024 + 5);
  // Lines arrive whole and in order.
  std::istringstream lines(out.substr(init.size()));
  std::string line;
  for (int i = 0; i < 16 * 1024 * 1024 / 64; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    char head[32];
    std::snprintf(head, sizeof head, "line %010d ", i);
    ASSERT_EQ(line.size(), 63u);
    ASSERT_EQ(line.substr(0, 16), head);
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "done");
}

TEST_F(Runner, FailingInitStopsBeforeApply) {
  control(R"({"init": {"steps": [{"err": "Error: Failed to download module"}], "exit": 1}})");
  base::Result<void> r;
  std::string err;
  {
    testing::FdCapture e(STDERR_FILENO);
    r = Apply(base::Context::background(), *tf, dir_);
    err = e.finish();
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to stream command \"" + cmd(initArgs(dir_)) +
                                     "\"'s output: failed to wait for command to execute: "
                                     "exit status 1");
  EXPECT_EQ(err, "Error: Failed to download module\n");
  auto calls = invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["command"], "init");
}

TEST_F(Runner, FailingApplyAndDestroyNameTheirStep) {
  control(R"({"apply": {"exit": 1}, "destroy": {"exit": 3}})");
  base::Result<void> apply, destroy;
  {
    testing::FdCapture o(STDOUT_FILENO);
    apply = Apply(base::Context::background(), *tf, dir_);
    destroy = Destroy(base::Context::background(), *tf, dir_, true);
  }
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().message(),
            "failed to stream apply command's output: failed to wait for command to execute: "
            "exit status 1");
  ASSERT_FALSE(destroy);
  EXPECT_EQ(destroy.error().message(),
            "failed to stream destroy command's output: failed to wait for command to execute: "
            "exit status 3");
}

// With a store, a run that Terraform stops on a held lock says who holds it, streamed or
// collected; without one, the failure reads as any other.
TEST_F(Runner, HeldLockIsToldOnlyWhenLocksAreExplained) {
  const std::string report =
      "Error: Error acquiring the state lock\n\nLock Info:\n  ID:        id-1\n  Path:      "
      "b/k\n  Operation: OperationTypeApply\n  Who:       ann@laptop\n  Version:   1.11.4\n  "
      "Created:   2026-12-18 06:00:00 +0000 UTC\n  Info:\n";
  control(json{{"apply", {{"steps", {{{"err", report}}}}, {"exit", 1}}},
               {"plan", {{"steps", {{{"err", report}}}}, {"exit", 1}}}}
              .dump());
  Client explaining = *tf;
  explaining.explainLocks = true;
  const std::string release =
      "release the lock with: terraform -chdir=" + dir_ + " force-unlock id-1";
  for (const Client* client : std::vector<const Client*>{tf, &explaining}) {
    base::Result<void> streamed;
    base::Result<std::string> collected;
    {
      testing::FdCapture o(STDOUT_FILENO);
      testing::FdCapture e(STDERR_FILENO);
      streamed = Apply(base::Context::background(), *client, dir_);
      collected = PlanBufferOutput(base::Context::background(), *client, dir_);
    }
    ASSERT_FALSE(streamed);
    ASSERT_FALSE(collected);
    for (const base::Error& err : {streamed.error(), collected.error()}) {
      const bool told = base::errors::as<StateLocked>(err) != nullptr;
      EXPECT_EQ(told, client->explainLocks) << err.message();
      EXPECT_EQ(err.message().find(release) != std::string::npos, client->explainLocks)
          << err.message();
    }
  }
}

// The operator interrupts (or the deadline passes) while Terraform applies: Terraform gets one
// SIGINT, finishes its own shutdown, and the error says why it stopped.
TEST_F(Runner, EndedContextInterruptsApplyOnce) {
  control(R"({"apply": {"steps": [
      {"out": "Creating..."},
      {"wait_for_signal": {"marker": "still creating", "pause": 0.5}}]}})");
  struct Case {
    std::string name;
    bool cancelAtMarker;
    std::string reason;
    base::Context ctx = base::Context::background();
  };
  Case cases[] = {
      {"cancel", true, "context canceled"},
      {"deadline", false, "context deadline exceeded"},
  };
  for (auto& c : cases) {
    // The deadline starts with this run and leaves a slow machine time to start the fake; the
    // fake waits for its signal however long that is.
    c.ctx = c.cancelAtMarker ? base::Context::background().withCancel()
                             : base::Context::background().withTimeout(8s);
    fs::remove(root_ + "/invocations.jsonl");
    base::Result<void> r;
    std::string out, err;
    {
      testing::FdCapture o(STDOUT_FILENO), e(STDERR_FILENO);
      std::thread operatorThread([&] {
        if (!c.cancelAtMarker) return;
        o.waitFor("still creating\n");
        c.ctx.cancel();
      });
      r = Apply(c.ctx, *tf, dir_);
      operatorThread.join();
      out = o.finish();
      err = e.finish();
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(),
              "failed to stream apply command's output: failed to wait for command to execute: " +
                  c.reason);
    EXPECT_TRUE(base::errors::is(
        r.error(), c.name == "cancel" ? base::ErrCanceled : base::ErrDeadlineExceeded));
    // Terraform's own last words still reach the operator.
    EXPECT_EQ(out,
              "Terraform initialized in an empty directory!\nCreating...\nstill creating\n"
              "Interrupt received. Gracefully shutting down...\n")
        << c.name;
    EXPECT_EQ(err, "") << c.name;
    auto calls = invocations();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[1]["command"], "apply");
    EXPECT_EQ(calls[1]["signals"], json::array({"SIGINT"})) << c.name;
    EXPECT_EQ(calls[1]["exit"], 1);
  }
}

TEST_F(Runner, ApplyBufferOutputCollectsBothRunsInArrivalOrder) {
  writeFile(dir_ + "/main.tf", "");
  control(R"({"apply": {"steps": [{"out": "one"}, {"err": "two"}, {"out": "three"}]}})");
  base::Result<std::string> r;
  std::string out, err;
  {
    testing::FdCapture o(STDOUT_FILENO), e(STDERR_FILENO);
    r = ApplyBufferOutput(base::Context::background(), *tf, dir_);
    out = o.finish();
    err = e.finish();
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            "Initializing modules...\nTerraform has been successfully initialized!\n"
            "one\ntwo\nthree\n");
  EXPECT_EQ(out, "");  // nothing is shown: the caller decides
  EXPECT_EQ(err, "");
}

TEST_F(Runner, ApplyBufferOutputFailuresCarryTheOutput) {
  control(R"({"init": {"steps": [{"out": "Initializing..."}, {"err": "Error: bad source"}],
              "exit": 1}})");
  auto initFailed = ApplyBufferOutput(base::Context::background(), *tf, dir_);
  ASSERT_FALSE(initFailed);
  EXPECT_EQ(initFailed.error().message(),
            "failed to execute command \"" + cmd(initArgs(dir_)) +
                "\": Initializing...\nError: bad source\n: exit status 1");
  EXPECT_EQ(invocations().size(), 1u);  // no apply after a failed init

  control(R"({"apply": {"steps": [{"err": "Error: quota"}], "exit": 1}})");
  auto applyFailed = ApplyBufferOutput(base::Context::background(), *tf, dir_);
  ASSERT_FALSE(applyFailed);
  EXPECT_EQ(applyFailed.error().message(), "failed to execute command \"" + cmd(applyArgs(dir_)) +
                                               "\": Error: quota\n: exit status 1");
}

TEST_F(Runner, PlanTellsAMissingConfigurationFromAMissingInstallation) {
  auto none = PlanBufferOutput(base::Context::background(), *tf, dir_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::errors::is(none.error(), ErrNoConfigFiles));

  writeFile(dir_ + "/main.tf", "module \"qvex\" {}\n");
  auto notInstalled = PlanBufferOutput(base::Context::background(), *tf, dir_);
  ASSERT_FALSE(notInstalled);
  EXPECT_TRUE(base::errors::is(notInstalled.error(), ErrModuleNotInstalled));

  fs::create_directory(dir_ + "/.terraform");
  auto installed = PlanBufferOutput(base::Context::background(), *tf, dir_);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, "No changes. Your infrastructure matches the configuration.\n");

  control(R"({"plan": {"steps": [{"err": "Error: Invalid provider"}], "exit": 1}})");
  auto other = PlanBufferOutput(base::Context::background(), *tf, dir_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "failed to execute command \"" + cmd(planArgs(dir_)) +
                                         "\": Error: Invalid provider\n: exit status 1");
  auto calls = invocations();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c["args"], json(planArgs(dir_)));
}

TEST_F(Runner, OutputReadsTheAppliedState) {
  auto fresh = Output(base::Context::background(), *tf, dir_);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->empty());

  writeFile(dir_ + "/main.tf", "");
  writeFile(dir_ + "/fake-outputs.json",
            R"({"is_standalone_flow": {"sensitive": false, "type": "bool", "value": true},
                "port": {"sensitive": false, "type": "number", "value": 443}})");
  {
    testing::FdCapture o(STDOUT_FILENO);
    ASSERT_TRUE(Apply(base::Context::background(), *tf, dir_));
  }
  auto applied = Output(base::Context::background(), *tf, dir_);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->size(), 2u);
  EXPECT_EQ(applied->at("is_standalone_flow").Value, json(true));
  EXPECT_EQ(applied->at("port").Value, json(443.0));
  EXPECT_EQ(invocations().back()["args"], json(outputArgs(dir_)));

  // Destroy without refresh removes the state again.
  {
    testing::FdCapture o(STDOUT_FILENO);
    ASSERT_TRUE(Destroy(base::Context::background(), *tf, dir_, false));
  }
  EXPECT_EQ(invocations().back()["args"], json(destroyArgs(dir_, false)));
  auto destroyed = Output(base::Context::background(), *tf, dir_);
  ASSERT_TRUE(destroyed);
  EXPECT_TRUE(destroyed->empty());
}

TEST_F(Runner, OutputFailuresShowOnlyTheStatusOrTheDecodingError) {
  control(R"({"output": {"steps": [{"err": "Error: state locked by s3cr3t"}], "exit": 1}})");
  std::string err;
  base::Result<Outputs> failed;
  {
    testing::FdCapture e(STDERR_FILENO);
    failed = Output(base::Context::background(), *tf, dir_);
    err = e.finish();
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to execute command \"" + cmd(outputArgs(dir_)) + "\": exit status 1");
  EXPECT_EQ(err, "");  // Terraform's standard error is not shown

  control(R"({"output": {"steps": [{"out": "[]"}]}})");
  auto notAnObject = Output(base::Context::background(), *tf, dir_);
  ASSERT_FALSE(notAnObject);
  EXPECT_EQ(notAnObject.error().message(),
            "failed to format output: failed to unmarshal the data to outputs: cannot unmarshal "
            "array into outputs");
}

// The fake's two phrases are the real Terraform's: check them against it where it is installed.
TEST(RealTerraform, PlanInAnEmptyDirectorySaysNoConfigurationFiles) {
  const std::string tf = "/usr/local/bin/terraform";
  if (::access(tf.c_str(), X_OK) != 0) GTEST_SKIP() << "no terraform at " << tf;
  TempDir tmp("qvex-real-tf");
  const std::string& dir = tmp.path();
  base::SpawnOptions o = spawnOptions(Client{tf, {}, {}, {}}, planArgs(dir));
  o.stderrMode = base::OutputMode::MergeWithStdout;
  base::Partial<std::string> run =
      runBuffered(base::Context::background().withTimeout(120s), std::move(o));
  ASSERT_TRUE(run.error) << run.value;
  EXPECT_TRUE(base::errors::is(
      classifyPlanFailure(commandLine(tf, planArgs(dir)), run.value, *run.error), ErrNoConfigFiles))
      << run.value;
}

}  // namespace
}  // namespace qvex::terraform
