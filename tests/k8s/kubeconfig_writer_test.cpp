#include "k8s/kubeconfig_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "k8s/kubeconfig.h"
#include "k8s/yaml_compare.h"
#include "support/file_size_limit.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace qvex::k8s {
namespace {

namespace fs = std::filesystem;

const std::string kARN = "arn:aws:eks:us-east-1:123456789012:cluster/demo";
const std::string kEndpoint = "https://0123456789ABCDEF.gr7.us-east-1.eks.amazonaws.com";
const std::string kCA = "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";

// The entries written for kARN with the given token, in kubectl's layout, as they appear inside
// the clusters, contexts and users lists.
std::string clusterEntry() {
  return fmt::format(
      "- cluster:\n"
      "    certificate-authority-data: {}\n"
      "    server: {}\n"
      "  name: {}\n",
      base::encodeBase64(kCA), kEndpoint, kARN);
}
std::string contextEntry() {
  return fmt::format(
      "- context:\n"
      "    cluster: {0}\n"
      "    user: {0}\n"
      "  name: {0}\n",
      kARN);
}
std::string userEntry(const std::string& token) {
  return fmt::format(
      "- name: {}\n"
      "  user:\n"
      "    token: {}\n",
      kARN, token);
}

// The entry of a kubectl JSON list with the given name (kubectl sorts the lists by name).
nlohmann::json byName(const nlohmann::json& list, const std::string& name) {
  for (const auto& e : list) {
    if (e["name"] == name) return e;
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

class KubeconfigWriter : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/kube/config"; }

  void writeFile(const std::string& content, mode_t mode = 0600) {
    fs::create_directories(fs::path(path_).parent_path());
    ASSERT_TRUE(base::writeFileAtomic(path_, content, {.mode = mode}));
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string readBack() {
    auto r = base::readFile(path_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }
  mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  base::Result<std::string> write(const std::string& token) {
    return WriteKubeconfig(path_, kARN, kEndpoint, token, kCA);
  }
  // `kubectl config view` of the file as JSON; fails the test when kubectl refuses the file.
  nlohmann::json kubectlView() {
    auto kubectl = base::LookPath("kubectl");
    EXPECT_TRUE(kubectl) << "kubectl is needed on PATH";
    if (!kubectl) return {};
    base::SpawnOptions o;
    o.path = *kubectl;
    o.args = {"config", "view", "--raw", "-o", "json", "--kubeconfig", path_};
    std::string out, err;
    auto r = base::Run(
        base::Context::background(), o, [&](std::string_view d) { out += d; },
        [&](std::string_view d) { err += d; });
    EXPECT_TRUE(r) << err;
    if (!r) return {};
    return nlohmann::json::parse(out);
  }

  ::qvex::testing::TempDir tmp_{"qvex-kubeconfig"};
  std::string dir_ = tmp_.path();
  std::string path_;
};

TEST_F(KubeconfigWriter, NewFileIsPrivateAndInKubectlLayout) {
  auto r = write("tok-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, path_);
  EXPECT_EQ(readBack(), fmt::format("apiVersion: v1\n"
                                    "clusters:\n"
                                    "{}"
                                    "contexts:\n"
                                    "{}"
                                    "current-context: {}\n"
                                    "kind: Config\n"
                                    "preferences: {{}}\n"
                                    "users:\n"
                                    "{}",
                                    clusterEntry(), contextEntry(), kARN, userEntry("tok-1")));
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/kube"), 0700u);
  // The lock file does not outlive the write: kubectl refuses to edit a file whose lock exists.
  EXPECT_FALSE(fs::exists(path_ + ".lock"));

  // kubectl reads it: the CA bytes are exactly the ones given, and the token is the user's.
  nlohmann::json v = kubectlView();
  EXPECT_EQ(v["current-context"], kARN);
  ASSERT_EQ(v["clusters"].size(), 1u);
  EXPECT_EQ(v["clusters"][0]["cluster"]["server"], kEndpoint);
  EXPECT_EQ(*base::decodeBase64(
                v["clusters"][0]["cluster"]["certificate-authority-data"].get<std::string>()),
            kCA);
  EXPECT_EQ(v["users"][0]["user"], nlohmann::json({{"token", "tok-1"}}));
  EXPECT_EQ(v["contexts"][0]["context"], nlohmann::json({{"cluster", kARN}, {"user", kARN}}));
}

// A file written by kubectl, with other clusters, users, contexts and fields this program does
// not know: everything in it stays byte for byte, the three entries are added at the end of their
// lists, and the current context moves.
TEST_F(KubeconfigWriter, MergeKeepsEverythingElseByteForByte) {
  const std::string head =
      "apiVersion: v1\n"
      "clusters:\n"
      "- cluster:\n"
      "    certificate-authority-data: c3RhZ2luZyBDQQ==\n"
      "    extensions:\n"
      "    - extension:\n"
      "        audience: staging\n"
      "        id: \"0042\"\n"
      "        retries: 3\n"
      "      name: example.com/ext\n"
      "    server: https://prod.example.com\n"
      "  name: prod\n";
  const std::string contexts =
      "contexts:\n"
      "- context:\n"
      "    cluster: prod\n"
      "    namespace: team-a\n"
      "    user: prod-admin\n"
      "  name: prod\n";
  const std::string middle =
      "kind: Config\n"
      "preferences:\n"
      "  colors: true\n"
      "users:\n"
      "- name: prod-admin\n"
      "  user:\n"
      "    exec:\n"
      "      apiVersion: client.authentication.k8s.io/v1beta1\n"
      "      args:\n"
      "      - eks\n"
      "      - get-token\n"
      "      command: aws\n"
      "      env: null\n"
      "      interactiveMode: IfAvailable\n"
      "      provideClusterInfo: false\n";
  const std::string tail =
      "x-unknown-top-level:\n"
      "  keep: \"true\"\n";
  writeFile(head + contexts + "current-context: prod\n" + middle + tail, 0640);

  auto r = write("tok-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readBack(), head + clusterEntry() + contexts + contextEntry() +
                            "current-context: " + kARN + "\n" + middle + userEntry("tok-1") + tail);
  EXPECT_EQ(modeOf(path_), 0640u);

  nlohmann::json v = kubectlView();
  EXPECT_EQ(v["current-context"], kARN);
  EXPECT_EQ(v["clusters"].size(), 2u);
  EXPECT_EQ(byName(v["users"], "prod-admin")["user"]["exec"]["command"], "aws");
  EXPECT_EQ(byName(v["contexts"], "prod")["context"]["namespace"], "team-a");
  EXPECT_EQ(byName(v["users"], kARN)["user"], nlohmann::json({{"token", "tok-1"}}));
}

// The repository's kubeconfig fixture in its own hand-written layout: the layout changes, the
// data does not (comments aside).
TEST_F(KubeconfigWriter, MergeKeepsTheDataOfAHandWrittenFile) {
  const std::string fixture =
      ::qvex::testing::SourceDir() + "/tests/data/k8s/kubeconfig/multi-context.yaml";
  auto original = base::readFile(fixture);
  ASSERT_TRUE(original);
  writeFile(*original);
  ASSERT_TRUE(write("tok-1"));

  YAML::Node before = YAML::Load(*original);
  YAML::Node after = YAML::Load(readBack());
  for (const char* list : {"clusters", "users", "contexts"}) {
    ASSERT_EQ(after[list].size(), before[list].size() + 1) << list;
    for (std::size_t i = 0; i < before[list].size(); ++i) {
      testing::expectSameData(before[list][i], after[list][i], std::string(list) + "/");
    }
    EXPECT_EQ(after[list][before[list].size()]["name"].as<std::string>(), kARN);
  }
  testing::expectSameData(before["extensions"], after["extensions"]);
  testing::expectSameData(before["preferences"], after["preferences"]);
  EXPECT_EQ(after["current-context"].as<std::string>(), kARN);
  // The relative paths still point where they did: the file stays in its folder.
  auto loaded = loadKubeconfig(path_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->clusters.at("staging").certificateAuthority, dir_ + "/kube/certs/ca.crt");
}

TEST_F(KubeconfigWriter, RefreshReplacesTheEntriesWithoutDuplicates) {
  // An earlier entry of the same name, with fields the new one does not have; and a duplicate
  // left by some other tool.
  writeFile(
      fmt::format("apiVersion: v1\n"
                  "clusters:\n"
                  "- cluster:\n"
                  "    server: https://old\n"
                  "    insecure-skip-tls-verify: true\n"
                  "  name: {0}\n"
                  "- cluster:\n"
                  "    server: https://keep\n"
                  "  name: keep\n"
                  "- cluster:\n"
                  "    server: https://older\n"
                  "  name: {0}\n"
                  "contexts:\n"
                  "- context:\n"
                  "    cluster: {0}\n"
                  "    namespace: stale\n"
                  "    user: {0}\n"
                  "  name: {0}\n"
                  "current-context: keep\n"
                  "kind: Config\n"
                  "users:\n"
                  "- name: {0}\n"
                  "  user:\n"
                  "    exec:\n"
                  "      command: aws\n",
                  kARN));
  ASSERT_TRUE(write("tok-1"));
  ASSERT_TRUE(write("tok-2"));
  EXPECT_EQ(readBack(), fmt::format("apiVersion: v1\n"
                                    "clusters:\n"
                                    "{}"
                                    "- cluster:\n"
                                    "    server: https://keep\n"
                                    "  name: keep\n"
                                    "contexts:\n"
                                    "{}"
                                    "current-context: {}\n"
                                    "kind: Config\n"
                                    "users:\n"
                                    "{}",
                                    clusterEntry(), contextEntry(), kARN, userEntry("tok-2")));
}

TEST_F(KubeconfigWriter, SymlinkedFileIsWrittenThrough) {
  const std::string real = dir_ + "/dotfiles/kubeconfig";
  fs::create_directories(dir_ + "/dotfiles");
  fs::create_directories(dir_ + "/kube");
  ASSERT_TRUE(base::writeFileAtomic(real, "apiVersion: v1\nkind: Config\n", {.mode = 0640}));
  fs::create_symlink("../dotfiles/kubeconfig", path_);
  ASSERT_TRUE(write("tok-1"));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_NE(base::readFile(real)->find("token: tok-1"), std::string::npos);
  EXPECT_EQ(modeOf(real), 0640u);
}

TEST_F(KubeconfigWriter, FailuresLeaveTheFileUntouched) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"clusters: [unclosed\n",
       "failed to write kube config to file: failed to parse kubeconfig \"" + path_ +
           "\": line 2, column 1: end of sequence flow not found"},
      {"- a list\n", "failed to write kube config to file: kubeconfig \"" + path_ +
                         "\": expected a mapping at the top level"},
      {"clusters: {a: b}\n", "failed to write kube config to file: kubeconfig \"" + path_ +
                                 "\": clusters: expected a list"},
      {"a: 1\n---\nb: 2\n", "failed to write kube config to file: kubeconfig \"" + path_ +
                                "\" holds more than one YAML document"},
      {"clusters: &c [*c]\n", "failed to write kube config to file: failed to parse kubeconfig \"" +
                                  path_ + "\": line 1, column 11: anchor value contains itself"},
      {"? [a]\n: b\n",
       "failed to write kube config to file: failed to encode the kubeconfig: a "
       "mapping key that is itself a mapping or a sequence cannot be written"},
  };
  for (const Case& c : cases) {
    writeFile(c.content);
    auto r = write("tok-1");
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(readBack(), c.content);
    EXPECT_FALSE(fs::exists(path_ + ".lock"));
  }
  // Nothing beside the file either: no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/kube"), fs::directory_iterator()), 1);

  auto r = WriteKubeconfig("", kARN, kEndpoint, "tok", kCA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to write kube config to file: no kubeconfig file given: the path is empty");
}

// A file size limit makes the write itself fail halfway, even for root: the file must be written
// beside and renamed over the old one, never rewritten in place.
TEST_F(KubeconfigWriter, AWriteThatFailsHalfwayLeavesTheOldFileWhole) {
  std::string old = "apiVersion: v1\nkind: Config\nclusters:\n";
  for (int i = 0; i < 40; ++i) {
    old += fmt::format("- name: other-{0}\n  cluster:\n    server: https://other-{0}.example\n", i);
  }
  writeFile(old);
  ASSERT_GT(old.size(), 2048u);

  auto r = [&] {
    ::qvex::testing::ScopedFileSizeLimit limit(1024);
    return write("tok-1");
  }();

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("file too large")) << r.error().message();
  EXPECT_EQ(readBack(), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/kube"), fs::directory_iterator()), 1)
      << "a temporary file or the lock was left behind";
}

// The lock: a writer that holds it keeps the others waiting, and kubectl's lock (a file with no
// permission bits, which kubectl creates and removes around its own edits) is respected too.
TEST_F(KubeconfigWriter, WaitsForAHeldLock) {
  writeFile("apiVersion: v1\nkind: Config\n");
  const std::string lock = path_ + ".lock";
  for (bool kubectlStyle : {false, true}) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, kubectlStyle ? 0 : 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, kubectlStyle ? 0 : 0600), 0);
    if (!kubectlStyle) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }

    std::optional<base::Result<std::string>> result;
    std::thread writer([&] { result = write(kubectlStyle ? "tok-k" : "tok-f"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still waiting: the file is as it was.
    EXPECT_EQ(readBack(), "apiVersion: v1\nkind: Config\n") << kubectlStyle;
    // The holder finishes its edit and lets go, as kubectl does: remove, then close.
    ::unlink(lock.c_str());
    ::close(fd);
    writer.join();
    ASSERT_TRUE(result && *result) << kubectlStyle;
    EXPECT_NE(readBack().find(kubectlStyle ? "token: tok-k" : "token: tok-f"), std::string::npos);
    writeFile("apiVersion: v1\nkind: Config\n");
  }
}

// Twenty processes, each refreshing its own cluster into the same file at the same moment: every
// entry lands.
TEST_F(KubeconfigWriter, ConcurrentProcessesKeepEveryEntry) {
  writeFile("apiVersion: v1\nkind: Config\n");
  constexpr int kWriters = 20;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // released all at once when the parent closes the gate
      std::string arn = "arn:aws:eks:us-east-1:123456789012:cluster/c" + std::to_string(i);
      auto r = WriteKubeconfig(path_, arn, "https://c" + std::to_string(i),
                               "tok-" + std::to_string(i), kCA);
      if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
      ::_exit(r ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto loaded = loadKubeconfig(path_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->clusters.size(), std::size_t{kWriters});
  EXPECT_EQ(loaded->users.size(), std::size_t{kWriters});
  EXPECT_EQ(loaded->contexts.size(), std::size_t{kWriters});
  for (int i = 0; i < kWriters; ++i) {
    std::string arn = "arn:aws:eks:us-east-1:123456789012:cluster/c" + std::to_string(i);
    ASSERT_TRUE(loaded->users.contains(arn)) << arn;
    EXPECT_EQ(loaded->users.at(arn).token, "tok-" + std::to_string(i));
    EXPECT_EQ(loaded->clusters.at(arn).server, "https://c" + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
}

}  // namespace
}  // namespace qvex::k8s
