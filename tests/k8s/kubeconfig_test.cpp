#include "k8s/kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/base64.h"
#include "base/files.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace qvex::k8s {
namespace {

const std::string kFixtures = ::qvex::testing::SourceDir() + "/tests/data/k8s/kubeconfig";

std::string fixture(const std::string& name) { return kFixtures + "/" + name; }

using ::qvex::testing::TempDir;

void expectSameCluster(const Cluster& got, const Cluster& want) {
  EXPECT_EQ(got.server, want.server);
  EXPECT_EQ(got.certificateAuthority, want.certificateAuthority);
  EXPECT_EQ(got.certificateAuthorityData, want.certificateAuthorityData);
  EXPECT_EQ(got.insecureSkipTLSVerify, want.insecureSkipTLSVerify);
  EXPECT_EQ(got.tlsServerName, want.tlsServerName);
  EXPECT_EQ(got.proxyURL, want.proxyURL);
}

void expectSameExec(const std::optional<ExecConfig>& got, const std::optional<ExecConfig>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->apiVersion, want->apiVersion);
  EXPECT_EQ(got->command, want->command);
  EXPECT_EQ(got->args, want->args);
  ASSERT_EQ(got->env.size(), want->env.size());
  for (std::size_t i = 0; i < got->env.size(); ++i) {
    EXPECT_EQ(got->env[i].name, want->env[i].name);
    EXPECT_EQ(got->env[i].value, want->env[i].value);
  }
  EXPECT_EQ(got->provideClusterInfo, want->provideClusterInfo);
  EXPECT_EQ(got->interactiveMode, want->interactiveMode);
  EXPECT_EQ(got->installHint, want->installHint);
}

// Every field, so that a value landing in the wrong place is caught as well as a missing one.
void expectSameConfig(const RestConfig& got, const RestConfig& want) {
  EXPECT_EQ(got.kubeconfigPath, want.kubeconfigPath);
  EXPECT_EQ(got.contextName, want.contextName);
  EXPECT_EQ(got.clusterName, want.clusterName);
  EXPECT_EQ(got.userName, want.userName);
  EXPECT_EQ(got.defaultNamespace, want.defaultNamespace);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.proxyURL, want.proxyURL);
  EXPECT_EQ(got.tls.insecure, want.tls.insecure);
  EXPECT_EQ(got.tls.serverName, want.tls.serverName);
  EXPECT_EQ(got.tls.caFile, want.tls.caFile);
  EXPECT_EQ(got.tls.caData, want.tls.caData);
  EXPECT_EQ(got.tls.certFile, want.tls.certFile);
  EXPECT_EQ(got.tls.certData, want.tls.certData);
  EXPECT_EQ(got.tls.keyFile, want.tls.keyFile);
  EXPECT_EQ(got.tls.keyData, want.tls.keyData);
  EXPECT_EQ(got.bearerToken, want.bearerToken);
  EXPECT_EQ(got.bearerTokenFile, want.bearerTokenFile);
  EXPECT_EQ(got.username, want.username);
  EXPECT_EQ(got.password, want.password);
  expectSameExec(got.exec, want.exec);
  expectSameCluster(got.cluster, want.cluster);
}

// The config a fixture must resolve to; the cluster seen by plugins mirrors the TLS settings.
RestConfig expected(const std::string& file, const std::string& context, const std::string& cluster,
                    const std::string& user, const std::string& server,
                    const std::function<void(RestConfig&)>& adjust) {
  RestConfig rc;
  rc.kubeconfigPath = fixture(file);
  rc.contextName = context;
  rc.clusterName = cluster;
  rc.userName = user;
  rc.host = server;
  adjust(rc);
  rc.cluster.server = server;
  rc.cluster.certificateAuthority = rc.tls.caFile;
  rc.cluster.certificateAuthorityData = rc.tls.caData;
  rc.cluster.insecureSkipTLSVerify = rc.tls.insecure;
  rc.cluster.tlsServerName = rc.tls.serverName;
  rc.cluster.proxyURL = rc.proxyURL;
  return rc;
}

std::vector<RestConfig> validFixtures() {
  const std::string eksARN = "arn:aws:eks:us-west-2:111122223333:cluster/demo";
  return {
      expected("eks.yaml", eksARN, eksARN, eksARN,
               "https://0123456789ABCDEF0123456789ABCDEF.gr7.us-west-2.eks.amazonaws.com",
               [](RestConfig& rc) {
                 rc.tls.caData =
                     "-----BEGIN CERTIFICATE-----\nEKS cluster CA of the fixtures\n"
                     "-----END CERTIFICATE-----\n";
                 ExecConfig e;
                 e.apiVersion = "client.authentication.k8s.io/v1beta1";
                 e.command = "aws";  // no slash: found on PATH when run
                 e.args = {"--region",       "us-west-2", "eks",      "get-token",
                           "--cluster-name", "demo",      "--output", "json"};
                 e.env = {{"AWS_PROFILE", "ops"}};
                 e.interactiveMode = "IfAvailable";  // the default of this plugin version
                 rc.exec = e;
               }),
      expected("token.yaml", "lab", "lab", "robot", "https://10.20.0.1:6443",
               [](RestConfig& rc) {
                 rc.tls.insecure = true;
                 rc.tls.serverName = "api.lab.internal";
                 rc.proxyURL = "socks5://127.0.0.1:1080";
                 rc.bearerToken = "token-s3cret";
               }),
      expected("token-file.yaml", "onprem", "onprem", "sa", "https://k8s.example.com:6443",
               [](RestConfig& rc) {
                 rc.defaultNamespace = "apps";
                 rc.tls.caFile = fixture("certs/ca.crt");
                 rc.bearerTokenFile = fixture("secrets/token");
                 rc.bearerToken = "file-token-s3cret";  // the file's content, trimmed
               }),
      expected("client-cert-files.yaml", "kind-dev", "kind-dev", "kind-dev",
               "https://127.0.0.1:45123",
               [](RestConfig& rc) {
                 rc.tls.caFile = fixture("certs/ca.crt");
                 rc.tls.certFile = fixture("certs/client.crt");
                 rc.tls.keyFile = fixture("certs/client.key");
               }),
      expected("client-cert-data.yaml", "minikube", "minikube", "minikube",
               "https://192.168.49.2:8443",
               [](RestConfig& rc) {
                 rc.defaultNamespace = "default";
                 rc.tls.caData = "staging CA";
                 rc.tls.certData = "inline client certificate\n";
                 rc.tls.keyData = "inline client key s3cret\n";
               }),
      expected("basic-auth.yaml", "legacy", "legacy", "admin", "https://legacy.example.com",
               [](RestConfig& rc) {
                 rc.tls.caData = "staging CA";
                 rc.username = "admin";
                 rc.password = "basic-s3cret";
               }),
      expected("multi-context.yaml", "staging", "staging", "staging-dev",
               "https://staging.example.com:8443",
               [](RestConfig& rc) {
                 rc.defaultNamespace = "team-a";
                 rc.tls.caFile = fixture("certs/ca.crt");
                 ExecConfig e;
                 e.apiVersion = "client.authentication.k8s.io/v1";
                 e.command = fixture("bin/get-token");  // a path: anchored at the file's folder
                 e.args = {"--audience", "staging"};
                 e.env = {{"TOKEN_CACHE", "/tmp/cache"}, {"EMPTY", ""}};
                 e.provideClusterInfo = true;
                 e.interactiveMode = "Never";
                 e.installHint = "install get-token from the tools repository";
                 rc.exec = e;
               }),
  };
}

TEST(ResolveRestConfig, FlattensTheCurrentContextOfEachFixture) {
  for (const RestConfig& want : validFixtures()) {
    SCOPED_TRACE(want.kubeconfigPath);
    auto got = resolveRestConfig(want.kubeconfigPath);
    ASSERT_TRUE(got) << got.error().message();
    expectSameConfig(*got, want);
  }
}

TEST(ResolveRestConfig, AnchorsRelativePathsAtTheFolderOfARelativeKubeconfigPath) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/conf/certs");
  dir.write("conf/certs/ca.crt", "ca");
  dir.write("conf/token", "t\n");
  dir.write("conf/config", R"(
clusters:
- {name: c, cluster: {server: "https://h", certificate-authority: certs/ca.crt}}
users:
- {name: u, user: {tokenFile: token}}
contexts:
- {name: x, context: {cluster: c, user: u}}
current-context: x
)");
  // The kubeconfig path as an operator types it, relative to the working directory.
  std::string cwd = std::filesystem::current_path();
  std::string relative = std::filesystem::relative(dir.path() + "/conf/config", cwd);
  auto got = resolveRestConfig(relative);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->tls.caFile, dir.path() + "/conf/certs/ca.crt");
  EXPECT_EQ(got->bearerTokenFile, dir.path() + "/conf/token");
  EXPECT_EQ(got->bearerToken, "t");
}

TEST(ResolveRestConfig, TokenWinsOverTokenFileWhichIsKeptForRereading) {
  TempDir dir;
  auto path = dir.write("config", R"(
clusters: [{name: c, cluster: {server: "https://h"}}]
users: [{name: u, user: {token: inline, tokenFile: absent-token}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)");
  auto got = resolveRestConfig(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->bearerToken, "inline");
  EXPECT_EQ(got->bearerTokenFile, dir.path() + "/absent-token");
}

TEST(ResolveRestConfig, AContextWithoutUserGoesUnauthenticated) {
  TempDir dir;
  auto path = dir.write("config", R"(
clusters: [{name: c, cluster: {server: "https://h"}}]
contexts: [{name: x, context: {cluster: c}}]
current-context: x
)");
  auto anonymous = resolveRestConfig(path);
  ASSERT_TRUE(anonymous) << anonymous.error().message();
  EXPECT_EQ(anonymous->userName, "");
  EXPECT_EQ(anonymous->bearerToken, "");
  EXPECT_FALSE(anonymous->exec);
}

struct ErrorCase {
  const char* name;
  const char* content;  // nullptr: no file at all
  const char* message;  // {path} and {dir} stand for the kubeconfig and its folder
};

// Fragments shared by the cases below.
#define CLUSTER_C "clusters:\n- {name: c, cluster: {server: \"https://h\"}}\n"
#define CONTEXT_X "contexts: [{name: x, context: {cluster: c, user: u}}]\ncurrent-context: x\n"

const ErrorCase kErrorCases[] = {
    {"missing file", nullptr, "stat {path}: no such file or directory"},
    {"not yaml", "clusters: [\n  - name: c\n",
     "failed to load kubeconfig \"{path}\": line 2, column 3: illegal block entry"},
    {"self-containing alias", "users: [{name: u, user: &u {exec: *u}}]\n",
     "failed to load kubeconfig \"{path}\": line 1, column 25: anchor value contains itself"},
    {"not a mapping", "- just\n- a list\n",
     "failed to load kubeconfig \"{path}\": expected a mapping at the top level"},
    {"empty file", "",
     "kubeconfig \"{path}\" has no current context; choose one with \"kubectl config "
     "use-context\""},
    {"no current context", CLUSTER_C "contexts: [{name: x, context: {cluster: c}}]\n",
     "kubeconfig \"{path}\" has no current context; choose one with \"kubectl config "
     "use-context\""},
    {"undefined context", CLUSTER_C "current-context: nope\n",
     "current context \"nope\" is not defined in kubeconfig \"{path}\""},
    {"context without cluster", "contexts: [{name: x, context: {user: u}}]\ncurrent-context: x\n",
     "context \"x\" in kubeconfig \"{path}\" names no cluster"},
    {"undefined cluster", CONTEXT_X,
     "cluster \"c\" of context \"x\" is not defined in kubeconfig \"{path}\""},
    {"undefined user", CLUSTER_C CONTEXT_X,
     "user \"u\" of context \"x\" is not defined in kubeconfig \"{path}\""},
    {"cluster without server",
     "clusters: [{name: c, cluster: {certificate-authority-data: QUJD}}]\n" CONTEXT_X,
     "cluster \"c\" in kubeconfig \"{path}\" has no server"},
    {"bad Base64 in an unused cluster",
     CLUSTER_C
     "- {name: other, cluster: {server: \"https://o\", certificate-authority-data: QUJDQQ}}\n",
     "failed to load kubeconfig \"{path}\": cluster \"other\": certificate-authority-data: illegal "
     "base64 data at input byte 4"},
    {"bad Base64 in a key", "users: [{name: u, user: {client-key-data: \"not base64!\"}}]\n",
     "failed to load kubeconfig \"{path}\": user \"u\": client-key-data: illegal base64 data at "
     "input byte 3"},
    {"quoted boolean",
     "clusters: [{name: c, cluster: {server: \"https://h\", insecure-skip-tls-verify: "
     "\"true\"}}]\n",
     "failed to load kubeconfig \"{path}\": cluster \"c\": insecure-skip-tls-verify: expected true "
     "or false"},
    {"users not a list", "users: {name: u}\n",
     "failed to load kubeconfig \"{path}\": users: expected a list"},
    {"duplicate cluster", CLUSTER_C "- {name: c, cluster: {server: \"https://other\"}}\n",
     "failed to load kubeconfig \"{path}\": duplicate cluster \"c\""},
    {"CA as file and data",
     "clusters: [{name: c, cluster: {server: \"https://h\", certificate-authority: ca.crt, "
     "certificate-authority-data: QUJD}}]\n"
     "users: [{name: u, user: {}}]\n" CONTEXT_X,
     "cluster \"c\" in kubeconfig \"{path}\" sets both certificate-authority and "
     "certificate-authority-data"},
    {"CA file missing",
     "clusters: [{name: c, cluster: {server: \"https://h\", certificate-authority: "
     "certs/missing.crt}}]\n" CONTEXT_X,
     "failed to read certificate-authority of cluster \"c\": open {dir}/certs/missing.crt: no such "
     "file or directory"},
    {"unsupported proxy scheme",
     "clusters: [{name: c, cluster: {server: \"https://h\", proxy-url: "
     "\"ftp://user:s3cret@proxy\"}}]\n" CONTEXT_X,
     "cluster \"c\" in kubeconfig \"{path}\" has a proxy-url with unsupported scheme \"ftp\", must "
     "be http, https, or socks5"},
    {"tokenFile missing", CLUSTER_C "users: [{name: u, user: {tokenFile: token}}]\n" CONTEXT_X,
     "failed to read tokenFile of user \"u\": open {dir}/token: no such file or directory"},
    {"token and basic auth",
     CLUSTER_C
     "users: [{name: u, user: {token: s3cret, username: a, password: s3cret}}]\n" CONTEXT_X,
     "user \"u\" in kubeconfig \"{path}\" sets both a token and a username/password; only one is "
     "allowed"},
    {"certificate without key",
     CLUSTER_C "users: [{name: u, user: {client-certificate-data: QUJD}}]\n" CONTEXT_X,
     "user \"u\" in kubeconfig \"{path}\" has a client certificate but neither client-key nor "
     "client-key-data"},
    {"client key file missing",
     CLUSTER_C
     "users: [{name: u, user: {client-certificate-data: QUJD, client-key: k.pem}}]\n" CONTEXT_X,
     "failed to read client-key of user \"u\": open {dir}/k.pem: no such file or directory"},
    {"exec without command",
     CLUSTER_C "users: [{name: u, user: {exec: {apiVersion: "
               "client.authentication.k8s.io/v1beta1}}}]\n" CONTEXT_X,
     "user \"u\" in kubeconfig \"{path}\": exec plugin has no command"},
    {"exec v1 without interactiveMode",
     CLUSTER_C "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1, "
               "command: aws}}}]\n" CONTEXT_X,
     "user \"u\" in kubeconfig \"{path}\": exec plugin has no interactiveMode (Never, IfAvailable "
     "or Always)"},
    {"exec with unknown interactiveMode",
     CLUSTER_C "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1, "
               "command: aws, interactiveMode: Sometimes}}}]\n" CONTEXT_X,
     "user \"u\" in kubeconfig \"{path}\": exec plugin has an invalid interactiveMode "
     "\"Sometimes\" (Never, IfAvailable or Always)"},
    {"auth-provider",
     CLUSTER_C "users: [{name: u, user: {auth-provider: {name: gcp, config: {access-token: "
               "s3cret}}}}]\n" CONTEXT_X,
     "user \"u\" in kubeconfig \"{path}\" uses the auth-provider \"gcp\", which is not supported; "
     "use an exec credential plugin instead"},
};

std::string expand(std::string text, const std::string& path, const std::string& dir) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{path}", path}, {"{dir}", dir}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

TEST(ResolveRestConfig, ExplainsWhatIsWrongWithTheFile) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path() + "/config";
    if (c.content != nullptr) dir.write("config", c.content);
    auto got = resolveRestConfig(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), expand(c.message, path, dir.path()));
    // Kubeconfig values can be secrets; no message may repeat one.
    EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
  }
}

TEST(ResolveRestConfig, RefusesAnEmptyPathAndUnreadableFiles) {
  auto empty = resolveRestConfig("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no kubeconfig file given: the path is empty");

  TempDir dir;
  auto folder = resolveRestConfig(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(LoadKubeconfig, KeepsTheDocumentAsWrittenBesideTheModel) {
  const std::string path = fixture("multi-context.yaml");
  auto cfg = loadKubeconfig(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->currentContext, "staging");
  EXPECT_EQ(cfg->clusters.size(), 3u);
  EXPECT_EQ(cfg->users.size(), 2u);
  ASSERT_EQ(cfg->contexts.size(), 3u);
  EXPECT_EQ(cfg->contexts.at("local").user, "");
  EXPECT_EQ(cfg->users.at("prod-admin").token, "prod-s3cret");

  // Reading must neither resolve paths in the document nor add or drop anything there.
  ASSERT_TRUE(cfg->document);
  const YAML::Node& doc = *cfg->document;
  EXPECT_EQ(doc["clusters"][1]["cluster"]["certificate-authority"].as<std::string>(),
            "certs/ca.crt");
  EXPECT_TRUE(doc["clusters"][1]["cluster"]["disable-compression"].as<bool>());
  EXPECT_EQ(doc["extensions"][0]["extension"]["theme"].as<std::string>(), "dark");
  EXPECT_TRUE(doc["preferences"]["colors"].as<bool>());
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(YAML::Dump(doc), YAML::Dump(YAML::Load(*text)));
}

TEST(LoadKubeconfig, ReadsScalarsAsKubectlDoes) {
  auto cfg = parseKubeconfig(R"(
clusters:
- name: 1234
  cluster:
    server: https://h
    insecure-skip-tls-verify: yes
    certificate-authority-data: |
      c3RhZ2lu
      ZyBDQQ==
- name: nulls
  cluster:
    server:
    insecure-skip-tls-verify: ~
- name: empty
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: aws
      args:
      env:
      interactiveMode: Always
)",
                             "/etc/kube/config");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const Cluster& numbered = cfg->clusters.at("1234");
  EXPECT_TRUE(numbered.insecureSkipTLSVerify);
  EXPECT_EQ(numbered.certificateAuthorityData, "staging CA");  // line breaks in Base64 skipped
  EXPECT_EQ(cfg->clusters.at("nulls").server, "");
  EXPECT_FALSE(cfg->clusters.at("nulls").insecureSkipTLSVerify);
  EXPECT_EQ(cfg->clusters.count("empty"), 1u);
  const ExecConfig& exec = *cfg->users.at("u").exec;
  EXPECT_TRUE(exec.args.empty());
  EXPECT_TRUE(exec.env.empty());
  EXPECT_EQ(exec.interactiveMode, "Always");  // an explicit mode is kept
}

// kubectl is the reference for what a kubeconfig means; where it is installed, it must agree
// with what is resolved here.
std::string kubectl(const std::string& file, const std::string& args) {
  std::string command = "kubectl config view --kubeconfig '" + file + "' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "kubectl failed: " + out;
  return out;
}

TEST(ResolveRestConfig, AgreesWithKubectl) {
  if (std::system("kubectl version --client >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "kubectl is not installed";
  }
  for (const RestConfig& want : validFixtures()) {
    const std::string& file = want.kubeconfigPath;
    SCOPED_TRACE(file);
    auto got = resolveRestConfig(file);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(kubectl(file, "-o jsonpath='{.current-context}'"), got->contextName);
    // --minify keeps only what the current context uses.
    EXPECT_EQ(kubectl(file, "--minify -o jsonpath='{.clusters[0].cluster.server}'"), got->host);
    if (got->exec) {
      EXPECT_EQ(kubectl(file, "--minify -o jsonpath='{.users[0].user.exec.interactiveMode}'"),
                got->exec->interactiveMode);
    }
    // --flatten reads the files the entries name, so it shows which files kubectl resolves.
    const std::pair<const char*, std::string> files[] = {
        {"{.clusters[0].cluster.certificate-authority-data}", got->tls.caFile},
        {"{.users[0].user.client-certificate-data}", got->tls.certFile},
        {"{.users[0].user.client-key-data}", got->tls.keyFile},
    };
    for (const auto& [jsonpath, resolved] : files) {
      if (resolved.empty()) continue;
      auto flattened = base::decodeBase64(
          kubectl(file, std::string("--minify --flatten -o jsonpath='") + jsonpath + "'"));
      auto content = base::readFile(resolved);
      ASSERT_TRUE(flattened && content) << jsonpath;
      EXPECT_EQ(*flattened, *content) << jsonpath;
    }
  }
}

}  // namespace
}  // namespace qvex::k8s
