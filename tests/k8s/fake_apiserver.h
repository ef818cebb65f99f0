// Starts tests/fakes/k8s_apiserver.py for a test and talks to its control endpoints.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace qvex::k8s::testing {

// What the server accepts as proof of identity; the constructor turns each entry into command-line
// arguments.
struct FakeAPIServerOptions {
  std::vector<std::string> tokens = {"fake-token"};
  std::vector<std::string> basic;  // "user:password"
  bool acceptEKSTokens = false;
};

// Owns a server process and the temporary directory through which the two talk: the server leaves
// its port, CA certificate and kubeconfig there. The url and the paths are of use only while the
// object lives, and it can't be copied, since two owners would end the same process.
class FakeAPIServer {
 public:
  using Options = FakeAPIServerOptions;

  FakeAPIServer() : FakeAPIServer(Options()) {}
  // Returns only once the server has reported its port. Failures on the way end the test process
  // through fail(), so a test never holds a half-started server.
  explicit FakeAPIServer(Options options) {
    dir = tmp_.path();
    auto python = base::LookPath("python3");
    if (!python) fail("python3: " + python.error().message());
    base::SpawnOptions spawn;
    spawn.path = *python;
    spawn.args = {::qvex::testing::SourceDir() + "/tests/fakes/k8s_apiserver.py", "--dir", dir};
    // Each entry adds a pair, so the tokens "a" and "b" become --token a --token b.
    for (const auto& t : options.tokens) spawn.args.insert(spawn.args.end(), {"--token", t});
    for (const auto& b : options.basic) spawn.args.insert(spawn.args.end(), {"--basic", b});
    if (options.acceptEKSTokens) spawn.args.push_back("--accept-eks-tokens");
    // The server's output goes to the test's own, so a Python traceback appears beside the failure
    // that it caused.
    spawn.stdoutMode = base::OutputMode::Inherit;
    spawn.stderrMode = base::OutputMode::Inherit;
    spawn.interruptGracePeriod = std::chrono::milliseconds(100);
    auto child = base::Child::Start(base::Context::background(), std::move(spawn));
    if (!child) fail("starting the fake API server: " + child.error().message());
    child_.emplace(std::move(*child));

    // The server writes its port last, once it accepts connections.
    for (int i = 0; i < 1500; ++i) {
      // Polls every 20 ms up to 1500 times, so it gives up after about 30 seconds. The file's text
      // goes into the URL as it is and must therefore be the bare number.
      if (auto port = base::readFile(dir + "/port")) {
        url = "https://127.0.0.1:" + *port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (url.empty()) fail("the fake API server did not start");
    caFile = dir + "/ca.crt";
    // Can be read now because the port file is written last: once url is set, the certificate is
    // in place.
    caPEM = *base::readFile(caFile);
    kubeconfig = dir + "/kubeconfig";
    base::http::ClientOptions o;
    // The server's certificate comes from its own CA, which no system store knows; without this
    // the TLS handshake would fail.
    o.tls.caPEM = caPEM;
    o.proxy = "";
    http_.emplace(o);
  }

  ~FakeAPIServer() {
    child_.reset();  // kills and reaps the server, before its directory goes
  }

  FakeAPIServer(const FakeAPIServer&) = delete;
  FakeAPIServer& operator=(const FakeAPIServer&) = delete;

  // A kubeconfig for this server whose user entry is userBody (YAML flow mapping content, such as
  // "token: x"), written into the server's directory under name.
  std::string writeKubeconfig(const std::string& name, const std::string& userBody,
                              const std::string& clusterExtra = "") const {
    // userBody goes between braces on one line, while clusterExtra is pasted in as whole lines.
    // The latter needs four spaces of indentation and a final newline, or the users section after
    // it would no longer parse.
    std::string file = dir + "/" + name;
    std::string text =
        "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n"
        "    server: " +
        url + "\n    certificate-authority: " + caFile + "\n" + clusterExtra +
        "users:\n- name: u\n  user: {" + userBody +
        "}\n"
        "contexts:\n- name: fake\n  context: {cluster: fake, user: u}\n"
        "current-context: fake\n";
    if (!base::writeFileAtomic(file, text)) std::abort();
    return file;
  }

  // Sends one request to the server and returns the parsed answer. A transport error or a status
  // other than 200 ends the process, so callers have nothing to check.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    base::http::Request r;
    r.method = method;
    r.url = url + path;
    // A null body means that none is sent. resetStats passes an empty object instead, which goes
    // out as {}.
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers = {{"Content-Type", "application/json"}};
    }
    auto response = http_->Do(base::Context::background(), r);
    if (!response) fail("control " + path + ": " + response.error().message());
    if (response->status != 200) fail("control " + path + ": " + response->body);
    return nlohmann::json::parse(response->body);
  }

  // Stores the objects as given (a vector, since a braced single json would not be a list).
  void seed(const std::vector<nlohmann::json>& objects) const {
    control("POST", "/_fake/objects", nlohmann::json(objects));
  }
  void clear() const { control("DELETE", "/_fake/objects"); }
  void rule(const nlohmann::json& r) const { control("POST", "/_fake/rules", r); }
  nlohmann::json stats() const { return control("GET", "/_fake/stats"); }
  void resetStats() const { control("POST", "/_fake/stats/reset", nlohmann::json::object()); }

  // The stored object, or null.
  nlohmann::json object(const std::string& kind, const std::string& ns,
                        const std::string& name) const {
    // Fetches the whole list and searches it here. The result is a copy: a change to it reaches
    // the server only through seed().
    const nlohmann::json all = control("GET", "/_fake/objects");
    for (const auto& o : all["items"]) {
      if (o["kind"] == kind && o["metadata"]["namespace"] == ns && o["metadata"]["name"] == name) {
        return o;
      }
    }
    return nullptr;
  }

  std::string dir;
  std::string url;
  std::string caFile;
  std::string caPEM;
  std::string kubeconfig;  // context "fake", the first token as the user's

 private:
  // ASSERT macros can't be used in a constructor or in a function that returns a value, so this
  // records the reason and then aborts. Being noreturn, it lets callers use a result right after
  // the check.
  [[noreturn]] static void fail(const std::string& why) {
    ADD_FAILURE() << why;
    std::abort();
  }

  ::qvex::testing::TempDir tmp_{"k8s-fake"};
  // Optional because the process can start only once its arguments are put together in the
  // constructor's body, and because the destructor must be able to end it ahead of the other
  // members.
  std::optional<base::Child> child_;
  std::optional<base::http::Client> http_;
};

}  // namespace qvex::k8s::testing
