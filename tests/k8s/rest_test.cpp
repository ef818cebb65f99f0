// The REST layer against the fake API server: authentication, Status errors, connection reuse.
#include "k8s/rest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "k8s/api_errors.h"
#include "k8s/client.h"
#include "k8s/cni.h"
#include "k8s/fake_apiserver.h"

namespace qvex::k8s {
namespace {

using testing::FakeAPIServer;
using namespace std::chrono_literals;

// Seeded before each test. It carries both labels because the tests select by k8s-app in one place
// and by app.kubernetes.io/name in another, and the two status numbers are the "2/2" that kubectl
// prints in the last test.
const Object kAWSNode = Object::parse(R"({
  "apiVersion":"apps/v1","kind":"DaemonSet",
  "metadata":{"name":"aws-node","namespace":"kube-system",
    "labels":{"app.kubernetes.io/name":"aws-node","k8s-app":"aws-node"}},
  "spec":{"selector":{"matchLabels":{"k8s-app":"aws-node"}},
    "template":{"metadata":{"labels":{"k8s-app":"aws-node"}},
      "spec":{"containers":[{"name":"aws-node","image":"aws/cni:1"}]}}},
  "status":{"desiredNumberScheduled":2,"numberReady":2}})");

// EXPECT is used because ASSERT cannot return from a function that has a result. A failed
// InitClient is therefore recorded as a test failure and the caller gets null.
std::shared_ptr<const RestClient> clientFor(const std::string& kubeconfig) {
  auto r = InitClient(kubeconfig);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->rest : nullptr;
}

// The server logs how each request authenticated, newest last. An empty log gives an empty string,
// so a request that never arrived cannot match an expected kind.
std::string lastAuth(const FakeAPIServer& fake) {
  auto log = fake.stats()["log"];
  return log.empty() ? "" : log.back()["auth"].get<std::string>();
}

// Puts an executable shell script in the server's directory and returns its path, ready to be used
// as an exec plugin command. Without the execute bits from chmod the plugin could not be started.
std::string script(const FakeAPIServer& fake, const std::string& name, const std::string& body) {
  std::string path = fake.dir + "/" + name;
  EXPECT_TRUE(base::writeFileAtomic(path, "#!/bin/sh\n" + body));
  ::chmod(path.c_str(), 0755);
  return path;
}

// One server serves the whole suite, so whatever a test changes on it is still there when the next
// one starts. SetUp has to undo all of it: rules, accepted credentials, objects and counters.
class Rest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeAPIServer(FakeAPIServer::Options{{"fake-token"}, {"admin:s3cret"}, true});
  }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    fake_->control("DELETE", "/_fake/rules");
    // Some tests replace the accepted tokens, so the ones given at construction are set again
    // here.
    fake_->control("POST", "/_fake/auth",
                   {{"tokens", {"fake-token"}}, {"basic", {"admin:s3cret"}}});
    fake_->clear();
    fake_->seed({kAWSNode});
    // Comes last so that the request counts and log positions checked in a test start from zero,
    // with nothing left from earlier tests.
    fake_->resetStats();
  }
  static FakeAPIServer* fake_;
};
FakeAPIServer* Rest::fake_ = nullptr;

// Runs the same Get once for each way a kubeconfig user can authenticate. The reply shows that the
// credential was accepted, and the server's log shows which kind arrived.
TEST_F(Rest, EachKindOfCredentialReachesTheServer) {
  const std::string dir = fake_->dir;
  // The trailing newline is deliberate: the server accepts exactly "fake-token", so the client has
  // to strip the newline before sending.
  ASSERT_TRUE(base::writeFileAtomic(dir + "/token", "fake-token\n"));
  std::string tokenPlugin = script(
      *fake_, "token-plugin",
      R"(echo '{"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1","status":{"token":"fake-token"}}')");
  // PEM text spans several lines, and JSON strings need those line breaks escaped. Python's
  // json.dumps does that, where a plain echo would give invalid JSON.
  std::string certPlugin =
      script(*fake_, "cert-plugin",
             "python3 -c 'import json,sys; print(json.dumps({\"kind\":\"ExecCredential\","
             "\"apiVersion\":\"client.authentication.k8s.io/v1\",\"status\":{"
             "\"clientCertificateData\":open(sys.argv[1]).read(),\"clientKeyData\":open(sys.argv[2]"
             ").read()}}))' " +
                 dir + "/client.crt " + dir + "/client.key\n");
  struct Case {
    const char* name;
    std::string user;
    std::string auth;
  };
  // The last field is the kind the server logs, not where the credential came from: a token is
  // "bearer" whether it is inline, in a file or from a plugin, and a plugin's certificate is
  // "cert" like one named by path.
  const Case cases[] = {
      {"token", "token: fake-token", "bearer"},
      {"token file", "tokenFile: " + dir + "/token", "bearer"},
      {"client certificate",
       "client-certificate: " + dir + "/client.crt, client-key: " + dir + "/client.key", "cert"},
      {"basic auth", "username: admin, password: s3cret", "basic"},
      {"exec token",
       "exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: " + tokenPlugin + "}",
       "bearer"},
      {"exec client certificate",
       "exec: {apiVersion: client.authentication.k8s.io/v1, command: " + certPlugin +
           ", interactiveMode: Never}",
       "cert"},
  };
  for (const Case& c : cases) {
    auto rest = clientFor(fake_->writeKubeconfig("kubeconfig-case", c.user));
    ASSERT_NE(rest, nullptr) << c.name;
    auto ds = rest->Get(base::Context::background(), kDaemonSets, "kube-system", "aws-node");
    ASSERT_TRUE(ds) << c.name << ": " << ds.error().message();
    EXPECT_EQ((*ds)["spec"]["template"]["spec"]["containers"][0]["image"], "aws/cni:1");
    EXPECT_EQ(lastAuth(*fake_), c.auth) << c.name;
  }
}

// Separates a refusal by the server from failures that happen before it answers. The first is a
// Status error with a code; the other two carry the method and URL in front of the cause.
TEST_F(Rest, RefusedCredentialsAndBrokenTrustFailClearly) {
  auto ctx = base::Context::background();
  auto wrongToken = clientFor(fake_->writeKubeconfig("wrong", "token: not-the-token"));
  auto refused = wrongToken->Get(ctx, kDaemonSets, "kube-system", "aws-node");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Unauthorized");
  ASSERT_NE(asStatusError(refused.error()), nullptr);
  EXPECT_EQ(asStatusError(refused.error())->code, 401);
  EXPECT_EQ(fake_->stats()["requests"], 1);  // a static token is not worth a second try

  // A server certificate signed by another CA.
  FakeAPIServer other;
  std::string config = fake_->writeKubeconfig("other-ca", "token: fake-token");
  std::string text = *base::readFile(config);
  // Only the CA path changes. The address and the token stay valid, so the failure below can come
  // from nothing but the certificate check.
  text.replace(text.find(fake_->caFile), fake_->caFile.size(), other.caFile);
  ASSERT_TRUE(base::writeFileAtomic(config, text));
  auto untrusted = clientFor(config)->Get(ctx, kDaemonSets, "kube-system", "aws-node");
  ASSERT_FALSE(untrusted);
  // rfind with position 0 matches only at the start, so this is a prefix test. The TLS reason that
  // follows is left open.
  EXPECT_EQ(
      untrusted.error().message().rfind(
          "Get \"" + fake_->url + "/apis/apps/v1/namespaces/kube-system/daemonsets/aws-node\": ",
          0),
      0u)
      << untrusted.error().message();
  // No HTTP reply was received, so there is no Status to find in the error.
  EXPECT_EQ(asStatusError(untrusted.error()), nullptr);

  std::string failing = script(*fake_, "failing-plugin", "exit 7\n");
  auto plugin = clientFor(fake_->writeKubeconfig(
      "failing", "exec: {apiVersion: client.authentication.k8s.io/v1, command: " + failing +
                     ", interactiveMode: Never}"));
  auto noCreds = plugin->Get(ctx, kDaemonSets, "kube-system", "aws-node");
  ASSERT_FALSE(noCreds);
  EXPECT_EQ(noCreds.error().message(),
            "Get \"" + fake_->url +
                "/apis/apps/v1/namespaces/kube-system/daemonsets/aws-node\": "
                "getting credentials: exec: executable " +
                failing + " failed with exit code 7");
}

// Follows one client through a token rotation. Its cached token has to last while the server
// accepts it, be replaced after a 401, and not be renewed without end when the new one is refused
// too.
TEST_F(Rest, ExpiredPluginTokenIsRenewedAfterA401) {
  // The plugin hands out the token written in a file; the server rotates what it accepts.
  const std::string tokenFile = fake_->dir + "/plugin-token";
  ASSERT_TRUE(base::writeFileAtomic(tokenFile, "old-token"));
  std::string plugin = script(
      *fake_, "rotating-plugin",
      "printf '{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/v1\","
      "\"status\":{\"token\":\"%s\"}}' \"$(cat " +
          tokenFile + ")\"\n");
  fake_->control("POST", "/_fake/auth", {{"tokens", {"old-token"}}});
  auto rest = clientFor(fake_->writeKubeconfig(
      "rotating", "exec: {apiVersion: client.authentication.k8s.io/v1, command: " + plugin +
                      ", interactiveMode: Never}"));
  auto ctx = base::Context::background();
  ASSERT_TRUE(rest->Get(ctx, kDaemonSets, "kube-system", "aws-node"));
  ASSERT_TRUE(rest->Get(ctx, kDaemonSets, "kube-system", "aws-node"));
  EXPECT_EQ(rest->execRuns(), 1);  // cached between requests

  ASSERT_TRUE(base::writeFileAtomic(tokenFile, "new-token"));
  fake_->control("POST", "/_fake/auth", {{"tokens", {"new-token"}}});
  auto renewed = rest->Get(ctx, kDaemonSets, "kube-system", "aws-node");
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(rest->execRuns(), 2);
  auto log = fake_->stats()["log"];
  // Two successful Gets, then the third Get's two attempts: index 2 is the old token refused,
  // index 3 the retry with the renewed one. The caller sees only the success.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2]["code"], 401);
  EXPECT_EQ(log[3]["code"], 200);

  // Refused again with fresh credentials: one retry only, then the 401 stands.
  fake_->control("POST", "/_fake/auth", {{"tokens", {"nobody-has-this"}}});
  // The plugin still prints "new-token", which the server no longer takes. The count of 2 is the
  // first attempt plus a single retry; with the static token above it was 1.
  fake_->resetStats();
  auto refused = rest->Get(ctx, kDaemonSets, "kube-system", "aws-node");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Unauthorized");
  EXPECT_EQ(fake_->stats()["requests"], 2);
}

// The client is kept across the change, so a token read once at creation would fail here. Requests
// are not counted: the test passes whether the file is read again before the request or after a
// 401.
TEST_F(Rest, RotatedTokenFileIsReadAgain) {
  const std::string file = fake_->dir + "/rotated-token";
  ASSERT_TRUE(base::writeFileAtomic(file, "fake-token"));
  auto rest = clientFor(fake_->writeKubeconfig("token-file", "tokenFile: " + file));
  auto ctx = base::Context::background();
  ASSERT_TRUE(rest->Get(ctx, kDaemonSets, "kube-system", "aws-node"));
  ASSERT_TRUE(base::writeFileAtomic(file, "rotated"));
  fake_->control("POST", "/_fake/auth", {{"tokens", {"rotated"}}});
  auto r = rest->Get(ctx, kDaemonSets, "kube-system", "aws-node");
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(Rest, AWSCLIWorksAsARealPlugin) {
  auto aws = base::LookPath("aws");
  if (!aws) GTEST_SKIP() << "no aws CLI on PATH";
  // The CLI signs its token locally, so made-up keys are enough. Pointing both config files at a
  // missing path keeps the machine's own AWS profiles from changing the result.
  auto rest = clientFor(fake_->writeKubeconfig(
      "eks",
      "exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: aws, "
      "args: [--region, us-east-1, eks, get-token, --cluster-name, demo], "
      "env: [{name: AWS_ACCESS_KEY_ID, value: AKIDEXAMPLE}, "
      "{name: AWS_SECRET_ACCESS_KEY, value: wJalrXUtnFEMI}, "
      "{name: AWS_CONFIG_FILE, value: /nonexistent}, "
      "{name: AWS_SHARED_CREDENTIALS_FILE, value: /nonexistent}]}"));
  // The generated token cannot be known beforehand, so it cannot be listed. The List below
  // succeeds only if the server lets a bearer token through when its token list is empty.
  fake_->control("POST", "/_fake/auth", {{"tokens", Object::array()}});
  auto ctx = base::Context::background();
  auto listed = rest->List(ctx, kDaemonSets, "", "k8s-app=aws-node");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE(rest->Get(ctx, kDaemonSets, "kube-system", "aws-node"));
  EXPECT_EQ(rest->execRuns(), 1);  // the token is good for 15 minutes
  EXPECT_EQ(lastAuth(*fake_), "bearer");
}

TEST_F(Rest, StatusErrorsSurviveWrapping) {
  auto client = InitClient(fake_->kubeconfig);
  ASSERT_TRUE(client) << client.error().message();
  auto rest = client->rest;
  auto ctx = base::Context::background();
  auto missing = rest->Get(ctx, kDaemonSets, "kube-system", "calico-node");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(daemonsets.apps "calico-node" not found)");
  EXPECT_TRUE(IsNotFoundErr(missing.error()));

  // RemoveDaemonSet puts its own text in front of the server's message, yet IsNotFoundErr has to
  // recognise the cause underneath, since callers use it to tell a missing object from a real
  // failure.
  auto removed = RemoveDaemonSet(ctx, *client, "kube-system", "crv-aws-node");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            R"(failed to delete DaemonSet "crv-aws-node" in namespace "kube-system": )"
            R"(daemonsets.apps "crv-aws-node" not found)");
  EXPECT_TRUE(IsNotFoundErr(removed.error()));
  ASSERT_TRUE(RemoveDaemonSet(ctx, *client, "kube-system", "aws-node"));
  EXPECT_TRUE(fake_->object("DaemonSet", "kube-system", "aws-node").is_null());

  // The object was just deleted, so it is seeded again for the conflict checks.
  fake_->seed({kAWSNode});
  auto first = rest->Get(ctx, kDaemonSets, "kube-system", "aws-node");
  ASSERT_TRUE(first);
  // Both updates send the object as it was first read. The first succeeds and moves the stored
  // resource version on, so the second carries an outdated version and is refused as a conflict.
  ASSERT_TRUE(rest->Update(ctx, kDaemonSets, "kube-system", *first));
  auto stale = rest->Update(ctx, kDaemonSets, "kube-system", *first);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(isConflict(stale.error()));
  EXPECT_EQ(stale.error().message(),
            R"(Operation cannot be fulfilled on daemonsets.apps "aws-node": the object has been )"
            "modified; please apply your changes to the latest version and try again");

  auto exists = rest->Create(ctx, kDaemonSets, "kube-system", kAWSNode);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(isAlreadyExists(exists.error()));
}

// Guards against a client that keeps only the fields it knows: an Update replaces the whole
// object, so a field dropped while reading would be erased on the server.
TEST_F(Rest, UnknownFieldsSurviveAReadModifyUpdate) {
  Object odd = kAWSNode;
  odd["metadata"]["name"] = "odd";
  odd["metadata"]["annotations"] = {{"note", "kept"}};
  odd["spec"]["futureField"] = {{"nested", {1, 2, 3}}, {"flag", true}};
  odd["spec"]["template"]["spec"]["containers"][0]["resources"] = {{"limits", {{"cpu", "100m"}}}};
  fake_->seed({odd});
  auto rest = clientFor(fake_->kubeconfig);
  auto ctx = base::Context::background();
  auto got = rest->Get(ctx, kDaemonSets, "kube-system", "odd");
  ASSERT_TRUE(got);
  (*got)["spec"]["template"]["spec"]["containers"][0]["image"] = "aws/cni:2";
  ASSERT_TRUE(rest->Update(ctx, kDaemonSets, "kube-system", *got));
  Object stored = fake_->object("DaemonSet", "kube-system", "odd");
  // The comparison is with the seeded object rather than the one read, so a field lost in either
  // direction shows up.
  EXPECT_EQ(stored["spec"]["futureField"], odd["spec"]["futureField"]);
  EXPECT_EQ(stored["metadata"]["annotations"], odd["metadata"]["annotations"]);
  EXPECT_EQ(stored["spec"]["template"]["spec"]["containers"][0]["resources"],
            odd["spec"]["template"]["spec"]["containers"][0]["resources"]);
  EXPECT_EQ(stored["spec"]["template"]["spec"]["containers"][0]["image"], "aws/cni:2");
}

TEST_F(Rest, RequestsShareOneConnectionAndEndWithTheirContext) {
  auto rest = clientFor(fake_->kubeconfig);
  auto ctx = base::Context::background();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rest->List(ctx, kDaemonSets, "", "app.kubernetes.io/name=aws-node"));
  }
  // Counted on both sides: the server saw one connection for the five Lists, and the client says
  // it opened one.
  EXPECT_EQ(fake_->stats()["connections"], 1);
  EXPECT_EQ(rest->connectionsOpened(), 1);

  fake_->resetStats();
  // A negative timeout puts the deadline in the past. Get has to notice that before sending, hence
  // the zero requests below.
  auto expired = ctx.withTimeout(-1s);
  auto late = rest->Get(expired, kDaemonSets, "kube-system", "aws-node");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::errors::is(late.error(), base::ErrDeadlineExceeded)) << late.error().message();
  EXPECT_EQ(fake_->stats()["requests"], 0);
}

// Checks the fake server itself with a real client, so that the other tests do not rest on replies
// only this program understands.
TEST_F(Rest, KubectlReadsTheFakeServer) {
  auto kubectl = base::LookPath("kubectl");
  if (!kubectl) GTEST_SKIP() << "no kubectl on PATH";
  // Both output streams go into one string, which lets the last check compare the error text. HOME
  // points to the server's directory so that kubectl's cache stays out of the user's own.
  auto run = [&](std::vector<std::string> args) {
    base::SpawnOptions o;
    o.path = *kubectl;
    o.args = std::move(args);
    o.env = {{"KUBECONFIG", fake_->kubeconfig}, {"HOME", fake_->dir}};
    std::string out;
    auto r = base::Run(
        base::Context::background(), std::move(o), [&](std::string_view d) { out.append(d); },
        [&](std::string_view d) { out.append(d); });
    return std::make_pair(bool(r), out);
  };
  Object calico = kAWSNode;
  // Replaces the metadata as a whole, so none of the aws-node labels remain; spec and status are
  // kept from the copy.
  calico["metadata"] = {{"name", "calico-node"},
                        {"namespace", "calico-system"},
                        {"labels", {{"k8s-app", "calico-node"}}}};
  fake_->seed({calico});

  auto [listed, names] =
      run({"get", "daemonsets", "--all-namespaces", "-l", "k8s-app in (aws-node,calico-node)", "-o",
           "jsonpath={range .items[*]}{.metadata.namespace}/{.metadata.name} {end}"});
  EXPECT_TRUE(listed) << names;
  // Seeding added to the stored objects, so both are listed, calico-system first. The template
  // writes a space after each item, which explains the one at the end.
  EXPECT_EQ(names, "calico-system/calico-node kube-system/aws-node ");

  auto [got, ready] = run({"get", "ds", "-n", "kube-system", "aws-node", "-o",
                           "jsonpath={.status.numberReady}/{.status.desiredNumberScheduled}"});
  EXPECT_TRUE(got) << ready;
  EXPECT_EQ(ready, "2/2");

  auto [missing, message] = run({"get", "ds", "-n", "kube-system", "crv-aws-node"});
  EXPECT_FALSE(missing);
  EXPECT_EQ(message, "Error from server (NotFound): daemonsets.apps \"crv-aws-node\" not found\n");
}

}  // namespace
}  // namespace qvex::k8s
