// Runs tests/aws/moto_env.py for the AWS tests: moto on a free 127.0.0.1 port, seeded with a
// scenario, reachable through AWS_ENDPOINT_URL.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "aws/aws_test_env.h"
#include "base/context.h"
#include "base/process.h"
#include "support/source_dir.h"

namespace qvex::aws::testing {

class MotoProcess {
 public:
  // Starts moto with the scenario (the script's default when empty) and waits until it is seeded.
  // On failure ok() is false and the test has a failure recorded.
  explicit MotoProcess(const std::string& scenario = "") {
    base::SpawnOptions opts;
    auto python = base::LookPath("python3");
    if (!python) {
      ADD_FAILURE() << python.error().message();
      return;
    }
    opts.path = *python;
    opts.args = {::qvex::testing::SourceDir() + "/tests/aws/moto_env.py"};
    if (!scenario.empty()) opts.args.insert(opts.args.end(), {"--scenario", scenario});
    opts.stderrMode = base::OutputMode::Pipe;
    opts.interruptGracePeriod = std::chrono::seconds(10);
    auto child = base::Child::Start(ctx_, std::move(opts));
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    waiter_ = std::thread([this, c = std::move(*child)]() mutable {
      auto collect = [this](std::string& into) {
        return [this, &into](std::string_view data) {
          std::lock_guard lock(mu_);
          into.append(data);
          cv_.notify_all();
        };
      };
      (void)c.Wait(collect(out_), collect(err_));
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });

    std::unique_lock lock(mu_);
    bool lined = cv_.wait_for(lock, std::chrono::seconds(120),
                              [this] { return ended_ || out_.find('\n') != std::string::npos; });
    if (!lined || out_.find('\n') == std::string::npos) {
      ADD_FAILURE() << "moto did not start; its errors:\n" << err_;
      return;
    }
    try {
      auto info = nlohmann::json::parse(out_.substr(0, out_.find('\n')));
      endpoint = info.at("endpoint").get<std::string>();
      region = info.at("region").get<std::string>();
      ids = info.at("ids");
      ok_ = true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected first line of moto_env.py: " << out_ << " (" << e.what() << ")";
    }
  }

  ~MotoProcess() {
    ctx_.cancel();  // interrupts the script, which stops moto and exits
    if (waiter_.joinable()) waiter_.join();
  }
  MotoProcess(const MotoProcess&) = delete;
  MotoProcess& operator=(const MotoProcess&) = delete;

  bool ok() const { return ok_; }

  // Points env at this moto as a test's whole AWS world: home as HOME, the endpoint in
  // endpointVariable (AWS_ENDPOINT_URL, or a service's own) and moto's dummy keys.
  void useIn(CleanAWSEnv& env, const std::string& home,
             const std::string& endpointVariable = "AWS_ENDPOINT_URL") const {
    env.set("HOME", home);
    env.set(endpointVariable, endpoint);
    env.set("AWS_ACCESS_KEY_ID", "testing");
    env.set("AWS_SECRET_ACCESS_KEY", "testing");
  }

  // The AWS id of the scenario object named ref.
  std::string id(const std::string& ref) const {
    auto it = ids.find(ref);
    if (it == ids.end()) {
      ADD_FAILURE() << "no object " << ref << " in the scenario";
      return "";
    }
    return it->get<std::string>();
  }

  std::string endpoint;
  std::string region;
  nlohmann::json ids;

 private:
  base::Context ctx_ = base::Context::background().withCancel();
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool ended_ = false;
  bool ok_ = false;
};

}  // namespace qvex::aws::testing
