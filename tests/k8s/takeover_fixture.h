// A fake API server shared by the tests of one suite, emptied before each test, with the
// process's client pointed at it and pauses recorded instead of taken.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "k8s/client.h"
#include "k8s/fake_apiserver.h"
#include "k8s/recorded_pauses.h"
#include "k8s/rest.h"

namespace qvex::k8s::testing {

// The API path of the DaemonSets in kube-system.
inline const std::string kDSPath = "/apis/apps/v1/namespaces/kube-system/daemonsets/";

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeAPIServer(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->control("DELETE", "/_fake/rules");
    fake_->clear();
    fake_->resetStats();
    auto r = InitClient(fake_->kubeconfig);
    ASSERT_TRUE(r) << r.error().message();
    client = std::move(*r);
    pauses_.emplace();
    client.pause = pauses_->func();
  }
  void TearDown() override { pauses_.reset(); }

  FakeAPIServer& fake() { return *fake_; }
  Object stored(const std::string& kind, const std::string& ns, const std::string& name) {
    return fake_->object(kind, ns, name);
  }
  // The API requests logged since the last reset, as "METHOD path".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    const Object stats = fake_->stats();
    for (const Object& e : stats["log"]) {
      out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
    }
    return out;
  }
  int count(const std::string& request) {
    int n = 0;
    for (const auto& r : requests()) n += r == request;
    return n;
  }
  std::vector<std::chrono::nanoseconds>& pauses() { return pauses_->pauses; }
  RecordedPauses& recorder() { return *pauses_; }

  static FakeAPIServer* fake_;
  // A client built afresh for every test, so that no connection outlives its test.
  Client client;
  std::optional<RecordedPauses> pauses_;
};

inline FakeAPIServer* ClusterTest::fake_ = nullptr;

// The node selector terms of a stored DaemonSet's pod template.
inline Object nodeSelectorTerms(const Object& ds) {
  return ds["spec"]["template"]["spec"]["affinity"]["nodeAffinity"]
           ["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"];
}

inline Object nodegroupReq(const std::string& op, std::vector<std::string> values = {"q-compute"}) {
  return {{"key", "eks.amazonaws.com/nodegroup"}, {"operator", op}, {"values", values}};
}

inline Object daemonSet(const std::string& ns, const std::string& name, const Object& labels) {
  return {
      {"apiVersion", "apps/v1"},
      {"kind", "DaemonSet"},
      {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
      {"spec",
       {{"selector", {{"matchLabels", {{"k8s-app", name}}}}},
        {"template",
         {{"metadata", {{"labels", {{"k8s-app", name}}}}},
          {"spec", {{"containers", Object::array({{{"name", name}, {"image", name + ":1"}}})}}}}}}},
      {"status", {{"desiredNumberScheduled", 3}, {"numberReady", 3}}}};
}

}  // namespace qvex::k8s::testing
