// Whether the kubeconfig's context reaches the run's cluster: one table of contexts judged against
// one described cluster, and against a cluster EKS does not know.
#include "install/kube_target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qvex::install {
namespace {

using ::testing::HasSubstr;
using Verdict = KubeTarget::Verdict;

// The upper-case first label matters: the table's second row gives the same address in other
// letter case, with port 443 and a trailing slash, and must still count as this endpoint.
const std::string kEndpoint = "https://ABCDEF0123.gr7.us-east-1.eks.amazonaws.com";

// The answer for a cluster that EKS knows. Cluster holds nothing until emplace(), so that call has
// to come before the fields are set.
aws::ClusterAnswer described() {
  aws::DescribeClusterOutput out;
  out.Cluster.emplace();
  out.Cluster->Name = "demo";
  out.Cluster->Endpoint = kEndpoint;
  return out;
}

// Builds a kubeconfig context as already parsed. The path and the context name are fixed, because
// the message checks below quote both.
k8s::RestConfig context(const std::string& server, std::vector<std::string> execArgs = {},
                        std::vector<k8s::ExecEnvVar> execEnv = {}) {
  k8s::RestConfig c;
  c.kubeconfigPath = "/home/op/.kube/config";
  c.contextName = "current";
  c.host = server;
  // With neither arguments nor environment, exec stays unset, so a row can stand for a context
  // without any credential plugin. That differs from a plugin that is there but names no cluster,
  // as in the last row.
  if (!execArgs.empty() || !execEnv.empty()) {
    c.exec.emplace();
    c.exec->command = "aws";
    c.exec->args = std::move(execArgs);
    c.exec->env = std::move(execEnv);
  }
  return c;
}

TEST(KubeTarget, EachContextIsJudgedByItsServerOrItsCredentials) {
  const std::vector<std::string> getToken = {"eks", "get-token", "--cluster-name"};
  struct Case {
    const char* name;
    k8s::RestConfig config;
    Verdict verdict;
    // Matched as a substring, so a row pins just the part of the message that tells its case from
    // the others.
    const char* says;  // a part of the message
  };
  const Case cases[] = {
      {"the endpoint as EKS gives it", context(kEndpoint), Verdict::Same, ""},
      {"the endpoint spelled otherwise",
       context("HTTPS://abcdef0123.GR7.us-east-1.eks.amazonaws.com:443/"), Verdict::Same, ""},
      {"another EKS endpoint", context("https://0FFFF.yl4.us-east-1.eks.amazonaws.com"),
       Verdict::Other,
       "reaches the EKS endpoint https://0FFFF.yl4.us-east-1.eks.amazonaws.com, not the "
       "endpoint of cluster \"demo\" ("},
      {"a China EKS endpoint", context("https://0FFFF.cn-north-1.eks.amazonaws.com.cn"),
       Verdict::Other, "reaches the EKS endpoint"},
      {"a tunnel whose credentials name this cluster",
       context("https://127.0.0.1:8443",
               {"eks", "get-token", "--cluster-name", "demo", "--region", "us-east-1"}),
       Verdict::Same, ""},
      {"a tunnel whose credentials name it with =",
       context("https://127.0.0.1:8443", {"token", "-i=demo"}), Verdict::Same, ""},
      {"a tunnel whose credentials name another cluster",
       context("https://127.0.0.1:8443", {"eks", "get-token", "--cluster-name", "stack"}),
       Verdict::Other,
       "with credentials for cluster \"stack\", not for cluster \"demo\" in "
       "us-east-1"},
      {"a tunnel whose credentials name this cluster in another region",
       context("https://127.0.0.1:8443", {"eks", "get-token", "--cluster-name", "demo"},
               {{"AWS_REGION", "eu-west-1"}}),
       Verdict::Other, "with credentials for cluster \"demo\" in eu-west-1, not for cluster"},
      {"a tunnel that names nothing", context("https://127.0.0.1:8443"), Verdict::Unnamed,
       "reaches https://127.0.0.1:8443, which nothing shows to be cluster \"demo\""},
      {"a credential plugin that names nothing",
       context("https://127.0.0.1:8443", {"--profile", "x"}), Verdict::Unnamed, "nothing shows"},
  };
  const aws::ClusterAnswer answer = described();
  for (const Case& c : cases) {
    // The checks below are EXPECTs, so the loop runs on after a failure; the trace tells which row
    // failed.
    SCOPED_TRACE(c.name);
    const KubeTarget t = judgeKubeTarget(c.config, "demo", "us-east-1", &answer);
    EXPECT_EQ(t.verdict, c.verdict);
    EXPECT_THAT(t.message, HasSubstr(c.says));
    // Both other verdicts have to tell the operator which context of which file was judged.
    if (t.verdict != Verdict::Same) {
      EXPECT_THAT(t.message, HasSubstr("the kubeconfig's context \"current\" "
                                       "(\"/home/op/.kube/config\")"));
    }
    // The advice on choosing another context is required of Other alone; an Unnamed context may
    // still be the right one.
    if (t.verdict == Verdict::Other) {
      EXPECT_THAT(t.message,
                  HasSubstr("; nothing was changed: give --kubeconfig a kubeconfig whose current "
                            "context is cluster \"demo\"'s, or make that context the current one "
                            "with kubectl config use-context"));
    }
  }
}

// The context has the very endpoint that is Same in the table. Here no described endpoint is there
// to match it, so the verdict turns to Other.
TEST(KubeTarget, AnEKSEndpointWhereEKSKnowsNoSuchClusterIsAnotherClusters) {
  const aws::ClusterAnswer missing = base::Error("ResourceNotFoundException");
  // An error answer and a null pointer must lead to the same verdict and message. The cast is
  // needed because a braced list in a range-for must deduce a single element type, and a bare
  // nullptr has its own.
  for (const aws::ClusterAnswer* answer :
       {&missing, static_cast<const aws::ClusterAnswer*>(nullptr)}) {
    const KubeTarget t = judgeKubeTarget(context(kEndpoint), "demo", "us-east-1", answer);
    EXPECT_EQ(t.verdict, Verdict::Other);
    EXPECT_THAT(t.message, HasSubstr(", and EKS knows no cluster \"demo\" in us-east-1;"));
  }
  // A tunnel still passes on what its credentials name.
  const KubeTarget tunnel = judgeKubeTarget(
      context("https://127.0.0.1:8443", {"eks", "get-token", "--cluster-name", "demo"}), "demo",
      "us-east-1", &missing);
  EXPECT_EQ(tunnel.verdict, Verdict::Same);
}

}  // namespace
}  // namespace qvex::install
