// The texts of docs/kept-texts.md, each produced by the code that prints it: one row per entry of
// the table. Operators and their scripts match these texts word for word, so a row fails as soon
// as someone corrects the wording. Labelled concurrent: the precheck's lookups and the fake
// servers run on threads of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/invocation.h"
#include "aws/aws_test_env.h"
#include "aws/fake_server.h"
#include "aws/session.h"
#include "base/base64.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "commands/commands.h"
#include "install/cluster_dirs.h"
#include "install/destroy.h"
#include "install/eksconfig.h"
#include "install/iam.h"
#include "install/kubeconfig_refresh.h"
#include "install/module_files.h"
#include "install/post_install.h"
#include "k8s/fake_apiserver.h"
#include "precheck/steps.h"
#include "render/eksconfig_report.h"
#include "render/icons.h"
#include "render/postinstall_report.h"
#include "render/precheck_report.h"
#include "ssh/client.h"
#include "ssh/sshd_server.h"
#include "support/fd_capture.h"
#include "support/scoped_env.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "terraform/outputs.h"
#include "terraform/terraform.h"

namespace qvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The KeptTexts constructor puts this directory first on PATH, so looking up terraform by name
// meets the fake before an installed one.
const std::string kFakes = ::qvex::testing::SourceDir() + "/tests/fakes";

// What an AWS request asks for: the query action, or the EKS path.
std::string callOf(const httplib::Request& req) {
  httplib::Params params;
  httplib::detail::parse_query_text(req.body, params);
  // Query requests carry their Action in the form-encoded body. An EKS request has none and is
  // named by method and path instead, so describing cluster demo gives "GET /clusters/demo". The
  // comparisons in FakeAccount::answer depend on exactly these two forms.
  auto it = params.find("Action");
  return it != params.end() ? it->second : req.method + " " + req.path;
}

// The message of a failed step; a step that succeeded fails the row.
template <typename T>
std::string errorOf(const base::Result<T>& r) {
  // The success text occurs in none of the expected strings, so a step that unexpectedly succeeds
  // shows up as a mismatch with "(no error)" as the actual value.
  return r ? "(no error)" : r.error().message();
}

// Wraps plain name/value pairs in the form of Terraform's JSON outputs, for the state file that
// the fake terraform reads: {"a": "b"} becomes {"a": {"sensitive": false, "type": "string",
// "value": "b"}}. The type is written as "string" whatever the value is, so pass strings.
std::string outputsJSON(const json& values) {
  json j = json::object();
  for (const auto& [name, value] : values.items()) {
    j[name] = {{"sensitive", false}, {"type", "string"}, {"value", value}};
  }
  return j.dump();
}

// The typed counterpart of outputsJSON, for code that is handed its outputs directly and does not
// ask terraform for them. The same restriction to string values applies.
terraform::Outputs outputs(const json& values) {
  terraform::Outputs out;
  for (const auto& [name, value] : values.items()) {
    out[name] = terraform::OutputValue{.Sensitive = false, .Type = json("string"), .Value = value};
  }
  return out;
}

// An AWS account that answers every call the precheck makes, with one cluster "demo" whose API
// endpoint is the fake Kubernetes API server, and nothing else in it: one VPC, no subnets, images,
// snapshots or IAM objects. The call named by failing() is refused instead.
class FakeAccount {
 public:
  // Copies the API server's URL and encodes its CA certificate in base64, the form in which EKS
  // hands it out. Both are read here, so the API server has to be constructed before the account.
  explicit FakeAccount(const k8s::testing::FakeAPIServer& api)
      : endpoint_(api.url), caData_(base::encodeBase64(api.caPEM)) {}

  // Takes a query action such as "DescribeVpcs", or the special name "DescribeCluster" for the EKS
  // lookup. One call is refused at a time: a new name replaces the previous one. The lock is
  // needed because answer reads the name on the server's threads while the test sets it.
  void failing(std::string call) {
    std::lock_guard lock(mu_);
    failing_ = std::move(call);
  }
  std::string url() const { return server_.url(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const std::string call = callOf(req);
    // A copy taken under the lock lets the whole answer be built without holding it, and makes
    // both comparisons below see the same name even if the test changes it meanwhile.
    std::string failing;
    {
      std::lock_guard lock(mu_);
      failing = failing_;
    }
    // This has to come before the demo branch, which would otherwise answer successfully. EKS
    // calls are named by path and so would never equal "DescribeCluster" in the general refusal
    // below. The prefix covers any cluster name: the destroy command's "GET /clusters/doomed" is
    // refused here too.
    if (call.starts_with("GET /clusters/") && failing == "DescribeCluster") {
      res.status = 404;
      res.set_header("x-amzn-ErrorType", "ResourceNotFoundException");
      res.set_content(R"({"message": "No cluster found."})", "application/json");
    } else if (call == "GET /clusters/demo") {
      json cluster = {{"name", "demo"},
                      {"status", "ACTIVE"},
                      {"endpoint", endpoint_},
                      {"certificateAuthority", {{"data", caData_}}},
                      {"resourcesVpcConfig",
                       {{"vpcId", "vpc-1"},
                        {"subnetIds", json::array()},
                        {"securityGroupIds", json::array()},
                        {"clusterSecurityGroupId", "sg-cluster"}}}};
      res.set_content(json{{"cluster", cluster}}.dump(), "application/json");
    } else if (call == "GET /clusters/demo/node-groups") {
      res.set_content(R"({"nodegroups": []})", "application/json");
    } else if (call == failing) {
      // The general refusal, in EC2's error layout. The rows reach it with DescribeSnapshots,
      // DescribeVpcs and DescribeImages, whose names arrive as the Action and so match directly.
      res.status = 400;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>"
          "UnauthorizedOperation</Code><Message>simulated</Message></Error></Errors>"
          "<RequestID>req-e</RequestID></Response>",
          "text/xml");
    } else if (call == "GetRole" || call == "GetInstanceProfile") {
      // IAM is asked for one named object, so its absence is an error and not an empty list as
      // with EC2. The error layout is IAM's own, with ErrorResponse as the root element.
      res.status = 404;
      res.set_content(
          "<ErrorResponse><Error><Type>Sender</Type><Code>NoSuchEntity</Code><Message>not "
          "found</Message></Error><RequestId>req-i</RequestId></ErrorResponse>",
          "text/xml");
    } else {
      // An EC2 answer: the one VPC, or an empty list.
      const std::string inner =
          call == "DescribeVpcs"
              ? "<vpcSet><item><vpcId>vpc-1</vpcId><dhcpOptionsId>dopt-1</dhcpOptionsId>"
                "<cidrBlock>10.0.0.0/16</cidrBlock></item></vpcSet>"
              : "";
      // The root element is derived from the action: DescribeImages gives <DescribeImagesResponse>
      // with nothing but a request id in it. A call that no branch above recognises ends here as
      // well and gets this XML, whatever service it was meant for.
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + call +
                          "Response><requestId>req-1</requestId>" + inner + "</" + call +
                          "Response>",
                      "text/xml");
    }
  }

  const std::string endpoint_, caData_;
  std::mutex mu_;
  std::string failing_;
  // Declared last on purpose. Members are built in order and destroyed in reverse, so the handler,
  // which uses all the members above, cannot run before they exist or after they are gone.
  aws::testing::FakeServer server_{
      [this](const httplib::Request& req, httplib::Response& res, int) { answer(req, res); }};
};

// The surroundings that all rows share: a scratch home directory, the fake AWS account and API
// server, the fake terraform, and clients made against them. Since the rows run in one test on one
// instance, a row that changes a member, such as kube or the refused call, has to put it back for
// the rows after it.
class KeptTexts : public ::testing::Test {
 protected:
  // The environment is set before the two clients are made, because their creation depends on it:
  // the credentials and endpoint for AWS, the search path for terraform. A HOME in the scratch
  // directory keeps the user's own settings and cluster folders out of the test.
  KeptTexts() {
    env.set("HOME", home.path());
    env.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    env.set("AWS_ENDPOINT_URL", account.url());
    // The old PATH is read before it is replaced, and kept behind the fakes so that other programs
    // can still be found.
    env.set("PATH", kFakes + ":" + std::getenv("PATH"));
    // ASSERT macros cannot be used in a constructor, so failures are reported with EXPECT, and the
    // condition after it avoids taking a value from a failed result.
    auto s = aws::InitClient("us-east-1", "", {}, {}, {}, false, logger);
    EXPECT_TRUE(s) << s.error().message();
    if (s) session = std::move(*s);
    auto tf = terraform::InitClient(logger);
    EXPECT_TRUE(tf) << tf.error().message();
    if (tf) terraform = *tf;

    // Rows that prepare a module directory write to these places by relative name, such as
    // "demo/qvex-iam.state/fake-tf.json". The names here and there have to stay the same, or the
    // fake terraform finds no script.
    paths.configDir = home / "demo";
    paths.qvexModuleConfigDir = home / "demo/qvex.state";
    paths.iamModuleConfigDir = home / "demo/qvex-iam.state";
    paths.qkarpenterModuleConfigDir = home / "demo/qkarpenter.state";
    paths.infraModuleConfigDir = home / "demo/infra-k8s.state";
  }

  // Passes on the kube member as it stands. Empty, it makes the steps that need Kubernetes fail,
  // which several rows rely on. A row that needs a client fills the member before calling this.
  install::ClusterAccess cluster() {
    return {.clusterName = name,
            .paths = paths,
            .aws = session,
            .terraform = terraform,
            .kube = kube,
            .kubeconfig = none,
            .httpTimeout = 30s,
            .logger = logger};
  }
  install::ModuleFiles files() const {
    return {.dirs = paths,
            .clusterName = name,
            .moduleSrcDir = none,
            .overrideExistingParams = false,
            .version = version,
            .downloadURLs = downloads};
  }

  // The existing-cluster precheck with the AWS call failing refused (none: every call answers);
  // its error.
  std::string precheckFailing(const std::string& failing) {
    account.failing(failing);
    const precheck::PrecheckSettings settings{
        .assess = {}, .sshKeyPairName = none, .terminationProtection = true, .reportJSON = none};
    ::qvex::testing::FdCapture out(1);
    // Standard output is captured for the length of the run and dropped, because the row is about
    // the error alone. Finishing the capture first gives the test's own output its descriptor
    // back.
    auto r =
        precheck::runPrecheck(base::Context::background(), cluster(), settings, files(), false);
    (void)out.finish();
    account.failing("");
    return errorOf(r);
  }

  // The destroy command, from its command line, on a cluster whose product module's plan fails
  // and whose other module directories hold no configuration: what it printed and its error.
  struct Run {
    std::string printed, error;
  };
  // Runs the command once and keeps the result, since two rows look at it: one at the error, one
  // at the printed text. The returned reference stays valid as long as the fixture, because a
  // filled result is not replaced.
  const Run& destroyCommand() {
    if (destroyRun) return *destroyRun;
    // The tree is built around inv, whose clients and paths are filled in after the parse but
    // before the handler runs. Both have to outlive the run call below.
    app::Invocation inv;
    commands::CommandTree tree = commands::newRootCmd(inv);
    auto parsed = cli::Parse(tree.root, {"destroy", "--cluster", "doomed"});
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) return destroyRun.emplace();
    inv.aws = session;
    inv.terraform = terraform;
    // What the start-up computes before the handler runs.
    inv.paths = install::initConfigs(inv.configRoot, "doomed", inv.opts.tf.environment);
    // Only the product module's directory is prepared, with a script that makes its plan print an
    // error and exit with 1. The qvex-iam directory is left out, so the output goes on with the
    // line saying that it is skipped.
    home.write(".qvex/doomed/qvex.state/main.tf", "");
    home.write(".qvex/doomed/qvex.state/fake-tf.json",
               R"({"plan": {"steps": [{"err": "Error: simulated"}], "exit": 1}})");
    // EKS knows no such cluster: there is no DaemonSet to take back first.
    account.failing("DescribeCluster");
    ::qvex::testing::FdCapture out(1);
    auto r = parsed->command->run(base::Context::background(), *parsed->command, parsed->args);
    // Braces evaluate from left to right, so the capture has ended before the error is read.
    Run run{out.finish(), errorOf(r)};
    account.failing("");
    return destroyRun.emplace(std::move(run));
  }

  // Declared first, so it is destroyed last: the servers, clients and scratch directory are gone
  // before the environment is restored. It also clears the AWS settings before any other member is
  // constructed.
  aws::testing::CleanAWSEnv env;
  ::qvex::testing::TempDir home{"qvex-kept-texts"};
  k8s::testing::FakeAPIServer api;
  // Has to follow api, whose URL and certificate its constructor reads.
  FakeAccount account{api};
  const base::Logger logger;
  aws::Client session;
  terraform::Client terraform;
  install::ClusterPaths paths;
  // Empty except during the delete-daemonset row. The configuring and identify-cni rows get their
  // errors from the missing client.
  std::optional<k8s::Client> kube;
  const std::string name = "demo", none, version = "dev";
  const render::ModuleDownloadURLs downloads;
  std::optional<Run> destroyRun;
};

// Builds the table, then runs its rows in order. The expected texts are computed while the table
// is built, the actual ones later in the loop, so ports and paths that appear in both are fixed
// beforehand. Many expected texts stop after a prefix's colon, because what follows comes from the
// system, a server or a library and may vary.
TEST_F(KeptTexts, EachIsPrintedWordForWord) {
  struct Row {
    const char* entry;  // the Entry column of docs/kept-texts.md
    std::function<std::string()> produce;
    std::string expected;  // appears exactly so in what produce returns
  };
  // Chosen once, since the number is both dialled and part of the expected text. Nothing listens
  // on it, so the connection is refused.
  const int closedPort = ssh::testing::freePort();
  const std::string keyFile = home / "id_ed25519";
  const std::string blockedKubeconfig = home.write("file", "") + "/config";
  const std::string stackDir = home / "stack.state";
  const std::string neverAppliedDir = home / "never-applied.state";
  // Only renders the help and does not run the command. If the parse fails, its message is
  // returned and appears in the row's mismatch.
  auto precheckHelp = [] {
    app::Invocation inv;
    commands::CommandTree tree = commands::newRootCmd(inv);
    auto parsed = cli::Parse(tree.root, {"precheck", "--help"});
    return parsed ? cli::Help(tree.root, parsed->command) : parsed.error().message();
  };
  auto ignore = [](std::string_view) -> base::Result<void> { return {}; };

  const Row rows[] = {
      // Wording.
      {"dail",
       [&] {
         // A real key is needed so that the client gets past loading it and fails at the
         // connection, the step whose wording is checked.
         ssh::testing::generateKey(keyFile, "ed25519");
         return errorOf(ssh::InitClient(base::Context::background(), "root", keyFile, "127.0.0.1",
                                        closedPort, 5s, home / "known_hosts"));
       },
       "failed to dail to \"127.0.0.1:" + std::to_string(closedPort) + "\": "},
      {"configuring",
       [&] {
         const install::EKSConfigImages images{none, none, none};
         ::qvex::testing::FdCapture out(1);
         // No Kubernetes client: the role mapping, the step this message names, fails.
         auto r =
             install::runEKSConfig(base::Context::background(), cluster(), images, files(), false);
         (void)out.finish();
         return errorOf(r);
       },
       "failed to configuring Q-Vex IAM authentication: "},
      {"sorted-list", [&] { return precheckFailing("DescribeSnapshots"); },
       "failed to describe QVEX snapshots: failed to sorted list qvex images: "},
      {"lookup-for",
       [&] {
         ::qvex::testing::TempDir empty("qvex-no-terraform");
         ::qvex::testing::ScopedEnv path("PATH", empty.path());
         // PATH points to an empty directory for this row alone. The scoped variable is destroyed
         // before the directory, so later rows find the fake terraform again.
         return errorOf(terraform::InitClient(logger));
       },
       "failed to lookup for terraform binary with name \"terraform\": "},
      {"apply-module",
       [&] {
         // Apply runs init first and stops when it fails, so a failing init is enough to make the
         // whole apply fail.
         home.write("demo/qvex-iam.state/fake-tf.json", R"({"init": {"exit": 1}})");
         aws::Cluster eks;
         eks.Name = name;
         return errorOf(install::installNSurgeIAM(base::Context::background(), session, terraform,
                                                  files(), 30s, eks));
       },
       "failed to apply Terraform module \"" + paths.iamModuleConfigDir + "\": "},
      {"system-units",
       [] {
         // Only the container listing fails. The expected text includes the section heading, which
         // shows that the message speaking of units is the one printed under System Containers.
         render::PostInstallParams p;
         p.UnitsStatus = install::systemStatusParams(ssh::CommandOutput{.text = "units\n"});
         p.ContainersStatus = install::systemStatusParams(base::Error("exit status 1"));
         return render::renderPostInstall(p);
       },
       std::string("System Containers\n-----------------\n  ") + render::kWarningIcon +
           " failed to list system units: exit status 1\n"},
      {"managment",
       [] {
         render::PreCheckParams p;
         p.ManagementServerAMI.TotalAMIs = 3;
         return render::renderPrecheck(p);
       },
       "\nTotal Managment Server AMIs: 3\n"},
      {"to-used", precheckHelp,
       "The environment configuration profile to used while installing Q-Vex. Supported values: "
       "[k8s]"},
      {"all-the-module", precheckHelp,
       "containing the .tar.gz files of all the Q-Vex Terraform module. "},

      // Doubled prefixes.
      {"describe-cluster", [&] { return precheckFailing("DescribeCluster"); },
       "failed to describe EKS cluster: failed to describe EKS clusters: failed to describe EKS "
       "cluster \"demo\": "},
      {"describe-network", [&] { return precheckFailing("DescribeVpcs"); },
       "failed to describe EKS network resources: failed to describe EKS network resources: "},
      {"describe-images", [&] { return precheckFailing("DescribeImages"); },
       "failed to describe the QVEX images sorted list: failed to describe qvex images: "},
      // Every AWS call answers and the endpoint answers the probe: the CNI lookup runs, and
      // without a Kubernetes client it fails.
      {"identify-cni", [&] { return precheckFailing(""); },
       "failed to identify the CNI(s): failed to identify CNI(s): "},
      {"precheck-args",
       [&] {
         return errorOf(install::writeQVEXModuleFile(base::Context::background(), files(), {}, ""));
       },
       "failed to validate precheck args: failed to validate precheck args: "},
      {"aws-configs",
       [&] { return errorOf(aws::InitClient("us-east-1", "nowhere", {}, {}, {}, false, logger)); },
       "failed to load AWS configs: failed to load default AWS config: "},
      {"kubeconfig-write",
       [&] {
         // These outputs take the update past reading the stack, so that it fails only when it
         // writes the kubeconfig.
         home.write("stack.state/fake-tf-state.json",
                    outputsJSON({{"eks_cluster_name", "demo"},
                                 {"eks_cluster_arn", "arn:aws:eks:us-east-1:1:cluster/demo"},
                                 {"eks_cluster_endpoint", "https://demo.example"},
                                 {"eks_cluster_certificate_authority_data", "YQ=="}}));
         auto token = [](const base::Context&, const std::string&) -> base::Result<std::string> {
           return std::string("k8s-aws-v1.token");
         };
         // The kubeconfig's folder is a file.
         return errorOf(install::runUpdateKubeconfig(base::Context::background(), terraform,
                                                     stackDir, blockedKubeconfig, token, ignore));
       },
       "failed to write to kube config file \"" + blockedKubeconfig +
           "\": failed to write to kube config: failed to write kube config to file: "},
      {"qkarpenter-deployment",
       [&] {
         auto client = k8s::InitClient(api.kubeconfig);
         if (!client) return client.error().message();
         // Writing a placeholder file creates the module directory. It gets no script with a
         // failure, so the apply passes and the error comes from the Deployment lookup that
         // follows.
         home.write("demo/qkarpenter.state/.keep", "");
         ::qvex::testing::FdCapture out(1);
         // Applied, but the cluster has no autoscaler Deployment.
         auto r = install::applyQKarpenter(
             base::Context::background(), files(), terraform, &*client,
             outputs({{"qvex_mgmt_server_private_ip", "10.0.0.5"}, {"environment", "k8s"}}));
         (void)out.finish();
         return errorOf(r);
       },
       "failed to get qKarpenter deployments from namespace \"crvkarpenter\": failed to fetch "
       "qKarpenter's deployments: failed to fetch deployment \"qkarpenter-crv\" in namespace "
       "\"crvkarpenter\": "},
      {"delete-daemonset",
       [&] {
         // A token the API server refuses: the removal fails otherwise than by a missing object.
         auto client = k8s::InitClient(api.writeKubeconfig("refused", "token: refused"));
         if (!client) return client.error().message();
         // startDestroy gets its client through cluster(), which reads this member. It is emptied
         // again after the run, as the fixture has no client by default.
         kube = std::move(*client);
         auto r = install::startDestroy(base::Context::background(), cluster(), false);
         kube.reset();
         return errorOf(r);
       },
       "failed to delete CNI's DaemonSet: failed to delete the DaemonSet \"crv-aws-node\" from "
       "namespace \"kube-system\": failed to delete DaemonSet \"crv-aws-node\" in namespace "
       "\"kube-system\": "},

      // Punctuation and layout.
      {"destroy-blank", [&] { return destroyCommand().error; }, "failed to destroy : "},
      {"outputs-empty",
       [&] {
         // The directory exists but has no state file for the fake terraform, so there are no
         // outputs. The run has to stop there: the token callback passed below is empty and could
         // not be called.
         home.write("never-applied.state/.keep", "");
         return errorOf(install::runUpdateKubeconfig(base::Context::background(), terraform,
                                                     neverAppliedDir, home / "config", {}, ignore));
       },
       "failed to update kubeconfig file. Terraform outputs are empty at " + neverAppliedDir +
           "\n"},
      // The plan's error, whatever it says, is followed at once by the next module's line.
      {"plan-no-break",
       [&] {
         // The error reads "failed to destroy : " and then the plan's error. The first ": " is at
         // position 18, so the cut is at 20, and later colons, as in "Error: simulated", stay in
         // the plan's part. Replacing that part in the output leaves "<error>" directly before
         // "Module", which proves that no line break is printed between them.
         const Run& run = destroyCommand();
         // The command's error is its own words, then the plan's error, the only failure.
         const std::string planError = run.error.substr(run.error.find(": ") + 2);
         return base::ReplaceAll(run.printed, planError, "<error>");
       },
       "Failed to run the terraform plan: <error>Module \"" + home.path() +
           "/.qvex/doomed/qvex-iam.state\" doesn't exist. Skipping.\n"},
      {"values-no-separator",
       [] {
         render::EKSConfigParams p;
         render::CNINodegroupAffinityParams row;
         row.Name = "aws-node";
         row.Icon = render::kOKIcon;
         row.AffinityKey = "eks.amazonaws.com/nodegroup";
         row.AffinityOperator = "NotIn";
         // Two values are needed to show that nothing is printed between them: "q-compute" and
         // "q-other" come out as "q-computeq-other".
         row.AffinityValues = {"q-compute", "q-other"};
         p.CNI.push_back(row);
         return render::renderEKSConfig(p);
       },
       "Values: q-computeq-other\n"},
      {"cni-warning-tab",
       [] {
         render::PostInstallParams p;
         // The row has a warning, and the expected text places it, indented by a tab, directly
         // under the heading's underline.
         p.CNI.push_back({.Name = "aws-node",
                          .Namespace = "kube-system",
                          .ReadyPods = "2/3",
                          .Warning = "WARNING: CNI daemon set not ready.",
                          .Icon = render::kWarningIcon});
         return render::renderPostInstall(p);
       },
       std::string("CNI\n---\n\t") + render::kWarningIcon +
           " WARNING: CNI daemon set not ready.\n"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the texts that have
  // changed, with the trace naming the entry. A produced text may hold more around the expected
  // part, but that part must appear unbroken.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    EXPECT_THAT(row.produce(), ::testing::HasSubstr(row.expected));
  }
}

}  // namespace
}  // namespace qvex
