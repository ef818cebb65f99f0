// Layout rules of the precheck report that are easy to get wrong.
#include "render/precheck_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "render/icons.h"
#include "support/source_dir.h"

namespace qvex::render {
namespace {

// Fills PreCheckParams by hand, renders them and checks the result in three ways: exact fragments
// of the text, whole text and JSON against fixture files, and the text read back into JSON for
// comparison with renderPrecheckJSON. The parameter sets build on each other: mixedParams starts
// from warningFreeParams, and the agreement test alters copies of the warning-rich and mixed sets.
// ReportReader walks the lines with one cursor that only moves forward, so its calls must follow
// the printed order of sections and rows. Warning icons are counted as rows are consumed, and that
// count gives the document's verdict.
const std::string kOK = kOKIcon;
const std::string kWarn = kWarningIcon;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(PrecheckReport, LineShapes) {
  PreCheckParams p;
  p.OKIcon = kOK;
  p.WarningIcon = kWarn;
  p.ClusterName = "demo";
  p.ClusterStatus = {"ACTIVE", kOK};
  p.ClusterHealth = {"1", {"(C) m: a,b"}, kWarn};
  p.EndpointAccess = {"disabled", {"1.2.3.0/24"}, "WARNING: off", kWarn};
  p.ClusterSecurityGroup = {"sg-1", "", kOK, ""};
  p.DHCP = {"dopt-1", "", {}, kWarn, "WARNING: no domain"};
  p.UbuntuSnapshot = {"snap-u", "", "completed", "", 8, "", kOK, 1};
  auto text = renderPrecheck(p);

  EXPECT_TRUE(text.starts_with("EKS\n---\nCluster:\n  " + kOK + " Name: demo\n"));
  EXPECT_TRUE(has(text, "  " + kOK + " Status: ACTIVE\n"));
  EXPECT_TRUE(has(text, "  " + kWarn + " Health issues: 1\n    - (C) m: a,b\n"));
  // The warning takes the place of the access fact, so "disabled" is not expected here, but the
  // CIDR list still follows it.
  EXPECT_TRUE(has(text, "API Server Access:\n  " + kWarn +
                            " WARNING: off\n     Allowed CIDR:\n     - 1.2.3.0/24\n"));
  // Running the row straight into the next headings proves two omissions: an empty description
  // prints no line, and an empty list of additional groups leaves its heading bare.
  EXPECT_TRUE(has(text, "Cluster Security Group:\n  " + kOK +
                            " Name: sg-1\nAdditional Security Groups:\nAuthentication:\n"));
  // CNI was left unset, and an empty list gives a warning row rather than an empty section.
  EXPECT_TRUE(
      has(text, "\nCNI:\n---\n  " + kWarn + " No recognized CNI found\nNetwork\n-------\n"));
  // The warning hides the ID although dopt-1 is set, and no domain or server lines come before
  // "Subnets:".
  EXPECT_TRUE(has(text, "DHCP Options:\n  " + kWarn + " WARNING: no domain\nSubnets:\n"));
  // The empty description and state message leave no lines, so State follows the ID directly and
  // Size comes after it.
  EXPECT_TRUE(has(text, "Ubuntu (latest):\n  " + kOK +
                            " Snapshot ID: snap-u\n     State: completed\n     Size: 8 GB\n"
                            "Kubernetes (latest):\n"));
  EXPECT_TRUE(has(text, "Q-Vex EBS Snapshots\n-------------------\n"));
  EXPECT_FALSE(has(text, "\n\n"));
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(PrecheckReport, CNIRowWithWarningShowsOnlyTheWarning) {
  PreCheckParams p;
  p.CNI = {{"aws-node", "kube-system", "1/3", "WARNING: CNI daemon set not ready.", kWarn},
           {"crv-aws-node", "kube-system", "2/2", "", kOK}};
  auto text = renderPrecheck(p);
  EXPECT_TRUE(has(text, "CNI:\n---\n  " + kWarn + " WARNING: CNI daemon set not ready.\n  " + kOK +
                            " Name: crv-aws-node\n     Namespace: kube-system\n"
                            "     Ready Pods: 2/2\nNetwork\n"));
}

// On an API cluster the authentication criterion keeps its row and warning, and one item follows
// with what eksconfig will use; the other modes have no such item (the goldens).
TEST(PrecheckReport, AccessEntriesItemOnAPIClusters) {
  PreCheckParams p;
  // One role has an entry and the other has none, while the item itself keeps the OK icon it was
  // given: a missing entry alone does not turn the row into a warning.
  p.AwsAuthConfigMapParams = {"WARNING: mode.",
                              kWarn,
                              "API",
                              true,
                              kOK,
                              "",
                              {{"demo-qvex-controller", true}, {"demo-qvex-worker", false}}};
  const std::string head = "Authentication:\n  " + kWarn + " Auth Mode: API\n     WARNING: mode.\n";
  EXPECT_TRUE(has(renderPrecheck(p),
                  head + "  " + kOK +
                      " Access Entries: Q-Vex uses EKS access entries; eksconfig creates the "
                      "missing ones\n     demo-qvex-controller: access entry found\n"
                      "     demo-qvex-worker: no access entry\nCNI:\n"))
      << renderPrecheck(p);
  p.AwsAuthConfigMapParams.AccessEntriesIcon = kWarn;
  p.AwsAuthConfigMapParams.AccessEntriesWarning = "WARNING: failed to list: denied";
  // Without roles, the warning is the only detail under the item, and the expected text runs from
  // it straight into "CNI:".
  p.AwsAuthConfigMapParams.AccessEntryRoles.clear();
  EXPECT_TRUE(has(renderPrecheck(p), head + "  " + kWarn +
                                         " Access Entries: Q-Vex uses EKS access entries; "
                                         "eksconfig creates the missing ones\n"
                                         "     WARNING: failed to list: denied\nCNI:\n"))
      << renderPrecheck(p);
}

// Each icon is the OK one and each top-level list holds at least one row, so no "not found" line
// appears. mixedParams relies on this as its base, so a change here moves both goldens of the
// warning-free report and the mixed case as well.
PreCheckParams warningFreeParams() {
  PreCheckParams p;
  p.Region = "us-east-1";
  p.ClusterName = "demo";
  p.ClusterVersion = "1.29";
  p.OKIcon = kOK;
  p.WarningIcon = kWarn;
  p.ClusterStatus = {"ACTIVE", kOK};
  p.ClusterHealth = {"NONE", {}, kOK};
  p.EndpointAccess = {"enabled", {"0.0.0.0/0"}, "", kOK};
  p.Nodegroups = {{"ng-1", "1.29.0-20240101", "ACTIVE", "arn:aws:iam::1:role/ng", "NONE", {}, kOK}};
  p.ClusterSecurityGroup = {"sg-cluster", "EKS created security group", kOK, ""};
  p.AdditionalSecurityGroups = {{"sg-extra", "", kOK, ""}};
  p.AwsAuthConfigMapParams = {"", kOK, "API_AND_CONFIG_MAP"};
  p.CNI = {{"aws-node", "kube-system", "3/3", "", kOK}};
  p.VPC = {"vpc-1", "10.0.0.0/16", kOK, ""};
  p.DHCP = {"dopt-1", "ec2.internal", {"AmazonProvidedDNS", "10.0.0.2"}, kOK, ""};
  p.PublicSubnets = {{"subnet-pub", "us-east-1a", {"igw-1"}, {}, "", kOK}};
  p.PrivateSubnets = {{"subnet-priv", "us-east-1a", {}, {"nat-1"}, "", kOK}};
  p.ControllerIAM = {"arn:role/c", "", kOK, "arn:profile/c", "", kOK};
  p.WorkerIAM = {"arn:role/w", "", kOK, "arn:profile/w", "", kOK};
  p.ManagementServerAMI = {"ami-m", kOK, "", "2024-03-05T17:42:09.123Z", 2};
  p.ControllerAMI = {"ami-c", kOK, "", "2024-03-05T17:42:09.123Z", 1};
  p.WorkerAMI = {"ami-w", kOK, "", "2024-03-05T17:42:09.123Z", 1};
  p.UbuntuSnapshot = {"snap-u", "ubuntu base", "completed", "", 8, "", kOK, 1};
  p.K8sSnapshot = {"snap-k", "k8s", "completed", "", 20, "", kOK, 1};
  return p;
}

// Node groups, additional security groups, CNI rows and public subnets stay unset, which brings
// out the lines printed for empty lists. The worker role is OK beside a missing profile, so the
// two IAM rows are seen to take their icons separately.
PreCheckParams warningRichParams() {
  const std::string iamHint = " Run `qvex-setup apply-iam` and try again.";
  PreCheckParams p;
  p.Region = "eu-west-1";
  p.ClusterName = "edge";
  p.ClusterVersion = "1.30";
  p.OKIcon = kOK;
  p.WarningIcon = kWarn;
  p.ClusterStatus = {"UPDATING", kWarn};
  // The second issue names no resources and ends in a blank after the colon; that blank is part of
  // the expected bytes.
  p.ClusterHealth = {"2", {"(A) first: i-1,i-2", "(B) second: "}, kWarn};
  p.EndpointAccess = {"disabled", {"1.2.3.0/24"}, "WARNING: API off.", kWarn};
  p.ClusterSecurityGroup = {"", "", kWarn, "WARNING: Cluster security group not found."};
  p.AwsAuthConfigMapParams = {"WARNING: mode.", kWarn, "API"};
  p.VPC = {"", "", kWarn, "WARNING: Failed to determine VPC status."};
  p.DHCP = {"dopt-1", "", {}, kWarn, "WARNING: no servers."};
  p.PrivateSubnets = {{"subnet-priv", "", {}, {}, "WARNING: No NAT gateway found.", kWarn}};
  p.ControllerIAM = {"NOT FOUND", "WARNING: role c." + iamHint, kWarn,
                     "NOT FOUND", "WARNING: profile c.",        kWarn};
  p.WorkerIAM = {"arn:role/w", "", kOK, "NOT FOUND", "WARNING: profile w.", kWarn};
  p.ManagementServerAMI = {"", kWarn, "WARNING: Q-Vex management server AMI not found.", "", 0};
  p.ControllerAMI = {"", kWarn, "WARNING: Q-Vex controller AMI not found.", "", 0};
  p.WorkerAMI = {"", kWarn, "WARNING: Q-Vex worker AMI not found.", "", 0};
  p.UbuntuSnapshot = {"", "", "", "", 0, "WARNING: Ubuntu snapshot not found.", kWarn, 0};
  p.K8sSnapshot = {"", "", "", "", 0, "WARNING: Kubernetes snapshot not found.", kWarn, 0};
  return p;
}

// A warning-free report, compared byte for byte with the checked-in text.
TEST(PrecheckReport, WarningFreeGolden) {
  PreCheckParams p = warningFreeParams();
  std::ifstream in(::qvex::testing::SourceDir() + "/tests/render/fixtures/precheck_ok.txt");
  std::stringstream want;
  // A fixture that cannot be opened adds nothing to want, so the comparison with the non-empty
  // report fails instead of passing unnoticed.
  want << in.rdbuf();
  auto text = renderPrecheck(p);
  EXPECT_EQ(text, want.str());
  // Still catches a stray warning when the fixture has been regenerated from a report that
  // contains one.
  EXPECT_FALSE(has(text, kWarn));
}

// A report where every criterion warns, compared byte for byte with the checked-in text.
TEST(PrecheckReport, WarningRichGolden) {
  PreCheckParams p = warningRichParams();
  std::ifstream in(::qvex::testing::SourceDir() + "/tests/render/fixtures/precheck_warnings.txt");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(renderPrecheck(p), want.str());
}

// Every branch the two goldens leave out: rows with warnings beside facts, gateways, health
// issues, partial snapshot details, empty descriptions, no node groups' opposite.
PreCheckParams mixedParams() {
  // Fields not set below keep their warning-free values, so rows with and without warnings stand
  // in one report.
  PreCheckParams p = warningFreeParams();
  p.ClusterHealth = {"1", {"(C) m: a,b"}, kWarn};
  p.EndpointAccess = {"unknown", {"1.2.3.0/24", "5.6.7.0/24"}, "WARNING: off", kWarn};
  p.Nodegroups.push_back(
      {"ng-2", "1.28.1", "DEGRADED", "arn:role/ng2", "2", {"(X) one: i-1", "(Y) two: "}, kWarn});
  p.ClusterSecurityGroup = {"sg-1", "", kOK, ""};
  p.AdditionalSecurityGroups.push_back({"sg-more", "shared", kOK, ""});
  p.AwsAuthConfigMapParams = {"WARNING: mode.", kWarn, "API"};
  // The second row has neither namespace nor pod count, which is why cni() in the reader treats
  // both details as optional.
  p.CNI = {{"aws-node", "kube-system", "1/3", "WARNING: CNI daemon set not ready.", kWarn},
           {"crv-aws-node", "", "", "", kOK}};
  // An OK row with an empty domain name and no servers: the reader still demands both the "Domain
  // name: " line and the servers heading.
  p.DHCP = {"dopt-2", "", {}, kOK, ""};
  // The first subnet has a warning and two gateways, the second neither, so the reader meets a
  // scope line both with and without a warning after it.
  p.PublicSubnets = {{"subnet-a", "", {"igw-1", "igw-2"}, {}, "WARNING: public but odd.", kWarn},
                     {"subnet-b", "us-east-1b", {}, {}, "", kOK}};
  p.PrivateSubnets = {};
  p.WorkerIAM = {"NOT FOUND", "WARNING: role w.", kWarn, "arn:profile/w", "", kOK};
  p.UbuntuSnapshot = {"snap-u", "", "", "pending since noon", 0, "", kOK, 3};
  return p;
}

// Reads a printed report back into the shape of the JSON document, by the report's layout alone:
// the independent second reading that the document must agree with.
class ReportReader {
 public:
  // Splits at newlines and drops them, relying on the last line ending in one, as LineShapes
  // checks. For "EKS\n---\n" the ends are 3 and 7, giving "EKS" and "---"; the next start, 8, is
  // the size, so no empty last line is added.
  explicit ReportReader(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      lines_.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }

  // Consumes the whole report and returns the document it implies. Sections are read in separate
  // statements because each call moves the shared cursor.
  nlohmann::json read() {
    nlohmann::json d;
    d["schemaVersion"] = 1;
    heading("EKS", "---");
    d["eks"] = eks();
    heading("CNI:", "---");
    d["cni"] = cni();
    heading("Network", "-------");
    d["network"] = network();
    heading("Q-Vex IAM", "---------");
    d["iam"]["controller"] = iamKind("Controller:");
    d["iam"]["worker"] = iamKind("Worker:");
    heading("Q-Vex AMI", "---------");
    // The three totals are printed together ahead of the three "latest" blocks, so they are held
    // in locals until each kind's object is built. The snapshots below are laid out the same way.
    const long m = total("Total Managment Server AMIs: ");
    const long c = total("Total Controller AMIs: ");
    const long w = total("Total Worker AMIs: ");
    d["amis"]["managementServer"] = {{"total", m}, {"latest", ami("Management Server (latest):")}};
    d["amis"]["controller"] = {{"total", c}, {"latest", ami("Controller (latest):")}};
    d["amis"]["worker"] = {{"total", w}, {"latest", ami("Worker (latest):")}};
    heading("Q-Vex EBS Snapshots", "-------------------");
    const long u = total("Total Ubuntu Snapshots: ");
    const long k = total("Total Kubernetes Snapshots: ");
    d["snapshots"]["ubuntu"] = {{"total", u}, {"latest", snapshot("Ubuntu (latest):")}};
    d["snapshots"]["kubernetes"] = {{"total", k}, {"latest", snapshot("Kubernetes (latest):")}};
    // A line that no reader method consumed ends up here as an error, so text added to the report
    // cannot pass without a matching change to the reader.
    if (i_ != lines_.size()) fail("text after the last section");
    d["warningCount"] = warnings_;
    d["verdict"] = warnings_ == 0 ? "ok" : "warning";
    return d;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    // The number is counted from 1, and "<end>" stands in when the cursor is already past the last
    // line.
    throw std::runtime_error(what + " at line " + std::to_string(i_ + 1) + ": " +
                             (i_ < lines_.size() ? lines_[i_] : "<end>"));
  }
  bool at(std::string_view line) const { return i_ < lines_.size() && lines_[i_] == line; }
  void expect(std::string_view line) {
    if (!at(line)) fail("expected " + std::string(line));
    ++i_;
  }
  void heading(std::string_view text, std::string_view underline) {
    expect(text);
    expect(underline);
  }

  // "  <icon> <text>": the OK icon brings its own blank, so its text follows two blanks.
  std::optional<std::pair<std::string, std::string>> item() {
    // When neither icon matches, the cursor stays put and nothing is returned. Callers loop on
    // this to read a list: the heading after the list ends the loop and is left for the next
    // expect().
    if (i_ >= lines_.size()) return std::nullopt;
    const std::string& l = lines_[i_];
    for (const auto& [icon, verdict] : {std::pair{kOK, "ok"}, std::pair{kWarn, "warning"}}) {
      const std::string lead = "  " + icon + " ";
      if (l.starts_with(lead)) {
        ++i_;
        // The one place where warnings are counted, by icon and not by wording. A row with a
        // warning icon and a "WARNING: " detail below it therefore counts once.
        if (icon == kWarn) ++warnings_;
        return std::pair{std::string(verdict), l.substr(lead.size())};
      }
    }
    return std::nullopt;
  }
  std::pair<std::string, std::string> needItem() {
    auto it = item();
    if (!it) fail("expected an item");
    return *it;
  }
  // Takes one line indented by five blanks if it starts with prefix, and returns the rest: "
  // Size: 8 GB" with "Size: " gives "8 GB". A mismatch leaves the cursor alone, so optional
  // details can be tried one after another. A bare heading such as "Allowed CIDR:" returns an
  // empty string, which still counts as found.
  std::optional<std::string> detail(std::string_view prefix = "") {
    if (i_ >= lines_.size()) return std::nullopt;
    const std::string& l = lines_[i_];
    // List entries share the five blanks, so they are refused here; otherwise a call without a
    // prefix would swallow the first one.
    if (!l.starts_with("     ") || l.starts_with("     - ")) return std::nullopt;
    if (!std::string_view(l).substr(5).starts_with(prefix)) return std::nullopt;
    ++i_;
    return l.substr(5 + prefix.size());
  }
  nlohmann::json entries(std::string_view indent = "     ") {
    // Starts as an array because a list without entries must compare equal to [] in the document,
    // and a default json value is null.
    nlohmann::json list = nlohmann::json::array();
    const std::string lead = std::string(indent) + "- ";
    while (i_ < lines_.size() && lines_[i_].starts_with(lead)) {
      list.push_back(lines_[i_++].substr(lead.size()));
    }
    return list;
  }
  static std::optional<std::string> after(const std::string& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
  }
  // Turns the rest of the line into a number, so "Total Ubuntu Snapshots: 3" gives 3; a different
  // label fails the read.
  long total(std::string_view prefix) {
    if (i_ >= lines_.size() || !lines_[i_].starts_with(prefix)) fail("expected a total");
    return std::stol(lines_[i_++].substr(prefix.size()));
  }
  // A row whose item is either the facts (text starting with prefix) or a warning instead.
  nlohmann::json factOrWarning(std::string_view prefix, const char* key) {
    auto [verdict, text] = needItem();
    nlohmann::json j = {{"verdict", verdict}};
    // The text decides the key while the icon decides the verdict. "WARNING: API off." does not
    // start with "Public access: ", so the whole text is stored under "warning" and the fact's key
    // is absent, as it must be in the document too.
    if (auto v = after(text, prefix)) {
      j[key] = *v;
    } else {
      j["warning"] = text;
    }
    return j;
  }

  nlohmann::json eks() {
    nlohmann::json e;
    expect("Cluster:");
    auto [v, name] = needItem();
    // Only the name row's verdict is kept for the cluster, but a warning icon on the region or
    // version row would still add to the count.
    auto region = needItem().second;
    auto version = needItem().second;
    e["cluster"] = {{"verdict", v},
                    {"name", *after(name, "Name: ")},
                    {"region", *after(region, "Region: ")},
                    {"version", *after(version, "Version: ")}};
    expect("Cluster State:");
    e["clusterState"]["status"] = factOrWarning("Status: ", "status");
    auto [hv, health] = needItem();
    // Issues under the cluster's health are indented by four blanks, one fewer than other lists,
    // hence the explicit indent.
    e["clusterState"]["health"] = {{"verdict", hv},
                                   {"health", *after(health, "Health issues: ")},
                                   {"issues", entries("    ")}};
    expect("API Server Access:");
    e["apiServerAccess"] = factOrWarning("Public access: ", "publicAccess");
    // The condition consumes the heading before entries() runs. A report without the heading and
    // one with an empty list below it both give [].
    e["apiServerAccess"]["allowedCIDRs"] =
        detail("Allowed CIDR:") ? entries() : nlohmann::json::array();
    expect("Nodegroups:");
    e["nodegroups"] = nlohmann::json::array();
    while (auto ng = item()) {
      const std::string head = *after(ng->second, "Name: ");
      // Searches from the end so that a name containing " (" stays whole. For "ng-1 (ACTIVE)", 13
      // characters long, open is 4: the name is the first 4, and the status is 13 - 4 - 3 = 6
      // characters from position 6, "ACTIVE".
      const std::size_t open = head.rfind(" (");
      nlohmann::json g = {{"verdict", ng->first},
                          {"name", head.substr(0, open)},
                          {"status", head.substr(open + 2, head.size() - open - 3)}};
      g["version"] = *detail("Version: ");
      g["iamRole"] = *detail("IAM Role: ");
      g["health"] = *detail("Health issues: ");
      g["issues"] = entries();
      e["nodegroups"].push_back(g);
    }
    expect("Cluster Security Group:");
    e["clusterSecurityGroup"] = factOrWarning("Name: ", "id");
    // Optional for this group, unlike the additional groups below, where a description line is
    // read for each one, even for sg-extra with its empty text.
    if (auto d = detail("Description: ")) e["clusterSecurityGroup"]["description"] = *d;
    expect("Additional Security Groups:");
    e["additionalSecurityGroups"] = nlohmann::json::array();
    while (auto sg = item()) {
      e["additionalSecurityGroups"].push_back({{"verdict", sg->first},
                                               {"id", *after(sg->second, "Name: ")},
                                               {"description", *detail("Description: ")}});
    }
    expect("Authentication:");
    e["authentication"] = factOrWarning("Auth Mode: ", "mode");
    // This row can carry both the mode and a warning. detail() strips the prefix it matched, so it
    // is put back to equal the document's full text.
    if (auto w = detail("WARNING: ")) e["authentication"]["warning"] = "WARNING: " + *w;
    // An item at this point can only be the access entries, since "CNI:" comes next. The local
    // name hides the entries() method inside this block; the roles are plain detail lines and are
    // read with detail().
    if (auto entries = item()) {
      nlohmann::json& j = e["authentication"]["accessEntries"];
      j["verdict"] = entries->first;
      if (auto w = detail("WARNING: ")) {
        j["warning"] = "WARNING: " + *w;
      } else {
        j["roles"] = nlohmann::json::array();
        while (auto role = detail()) {
          const std::size_t colon = role->find(": ");
          // In "demo-qvex-controller: access entry found" the colon is at 20, so the first 20
          // characters are the name and the rest decides the flag. Any other wording after the
          // colon reads as false.
          j["roles"].push_back({{"name", role->substr(0, colon)},
                                {"hasAccessEntry", role->substr(colon) == ": access entry found"}});
        }
      }
    }
    return e;
  }

  nlohmann::json cni() {
    nlohmann::json c = {{"daemonSets", nlohmann::json::array()}};
    while (auto row = item()) {
      if (row->second == "No recognized CNI found") {
        // This line belongs to the section and not to a daemon set, so the list stays empty;
        // item() has already counted its warning.
        c["warning"] = row->second;
        continue;
      }
      nlohmann::json r = {{"verdict", row->first}};
      if (auto name = after(row->second, "Name: ")) {
        r["name"] = *name;
        if (auto ns = detail("Namespace: ")) r["namespace"] = *ns;
        if (auto ready = detail("Ready Pods: ")) r["readyPods"] = *ready;
      } else {
        r["warning"] = row->second;
      }
      c["daemonSets"].push_back(r);
    }
    return c;
  }

  nlohmann::json network() {
    nlohmann::json n;
    expect("VPC:");
    auto [v, id] = needItem();
    auto cidr = needItem().second;
    // ID and CIDR are read as facts whatever their icons, with no warning text in their place, and
    // the verdict is taken from the ID row.
    n["vpc"] = {{"verdict", v}, {"id", *after(id, "ID: ")}, {"cidr", *after(cidr, "CIDR: ")}};
    expect("DHCP Options:");
    n["dhcpOptions"] = factOrWarning("ID: ", "id");
    if (n["dhcpOptions"].contains("id")) {
      n["dhcpOptions"]["domainName"] = *detail("Domain name: ");
      if (!detail("Domain name servers:")) fail("expected the servers");
      n["dhcpOptions"]["domainNameServers"] = entries();
    }
    expect("Subnets:");
    n["subnets"] = {{"public", nlohmann::json::array()}, {"private", nlohmann::json::array()}};
    while (auto s = item()) {
      // Matched by its opening sentence because more text may follow on the line, while the
      // private counterpart is compared whole.
      if (s->second.starts_with("No public subnets found.")) {
        n["subnets"]["publicWarning"] = s->second;
        continue;
      }
      if (s->second == "No private subnets found") {
        n["subnets"]["privateWarning"] = s->second;
        continue;
      }
      nlohmann::json r = {{"verdict", s->first}, {"id", *after(s->second, "Subnet ID: ")}};
      const bool isPublic = *detail("Scope: ") == "Public";
      const char* gateways = isPublic ? "Internet Gateways:" : "NAT Gateways:";
      // A subnet's warning has no fixed prefix, so the gateway heading is ruled out first;
      // otherwise detail() would take "NAT Gateways:" for the warning.
      if (i_ < lines_.size() && lines_[i_] != std::string("     ") + gateways) {
        if (auto w = detail()) r["warning"] = *w;
      }
      r[isPublic ? "internetGateways" : "natGateways"] =
          detail(gateways) ? entries() : nlohmann::json::array();
      n["subnets"][isPublic ? "public" : "private"].push_back(r);
    }
    return n;
  }

  nlohmann::json iamKind(std::string_view label) {
    expect(label);
    // Role and profile are read into locals in printed order, and each row has its own verdict and
    // may hold a warning instead of an ARN.
    nlohmann::json role = factOrWarning("Role: ", "arn");
    nlohmann::json profile = factOrWarning("Instance Profile: ", "arn");
    return {{"role", role}, {"instanceProfile", profile}};
  }

  nlohmann::json ami(std::string_view label) {
    expect(label);
    nlohmann::json a = factOrWarning("AMI ID: ", "id");
    if (a.contains("id")) a["creationDate"] = *detail("Creation Date: ");
    return a;
  }

  nlohmann::json snapshot(std::string_view label) {
    expect(label);
    nlohmann::json s = factOrWarning("Snapshot ID: ", "id");
    // A warning row has no details below it, so reading stops here and the next heading stays in
    // place.
    if (!s.contains("id")) return s;
    if (auto d = detail("Description: ")) s["description"] = *d;
    if (auto d = detail("State: ")) s["state"] = *d;
    if (auto d = detail("State Message: ")) s["stateMessage"] = *d;
    // Drops the last three characters, " GB": "8 GB" becomes "8" and then 8. Like the details
    // above, a line that was not printed leaves its key out.
    if (auto d = detail("Size: ")) s["sizeGB"] = std::stoi(d->substr(0, d->size() - 3));
    return s;
  }

  std::vector<std::string> lines_;
  std::size_t i_ = 0;
  int warnings_ = 0;
};

// The JSON document and the printed report of one assessment agree fact by fact: the report read
// back by its layout gives exactly the document.
TEST(PrecheckReportJSON, SaysWhatTheTextSays) {
  PreCheckParams empty = warningRichParams();  // every list empty: the "not found" lines
  empty.PrivateSubnets = {};
  empty.EndpointAccess = {"enabled", {}, "", kOK};
  PreCheckParams listed = mixedParams();
  listed.AwsAuthConfigMapParams.AccessEntries = true;
  listed.AwsAuthConfigMapParams.AccessEntriesIcon = kOK;
  listed.AwsAuthConfigMapParams.AccessEntryRoles = {{"edge-qvex-controller", true},
                                                    {"edge-qvex-worker", false}};
  PreCheckParams unlisted = mixedParams();
  unlisted.AwsAuthConfigMapParams.AccessEntries = true;
  unlisted.AwsAuthConfigMapParams.AccessEntriesIcon = kWarn;
  // Must begin with "WARNING: ", since eks() tells a failed listing from role lines by that
  // prefix.
  unlisted.AwsAuthConfigMapParams.AccessEntriesWarning =
      "WARNING: failed to list the cluster's access entries: denied";
  const std::vector<std::pair<std::string, PreCheckParams>> cases = {
      {"warning-free", warningFreeParams()},
      {"warning-rich", warningRichParams()},
      {"mixed", mixedParams()},
      {"empty lists", empty},
      {"access entries listed", listed},
      {"access entries not listed", unlisted}};
  for (const auto& [name, params] : cases) {
    SCOPED_TRACE(name);
    const std::string text = renderPrecheck(params);
    const std::string doc = renderPrecheckJSON(params);
    // Checked apart because the JSON parser skips trailing whitespace and would not notice a
    // missing final newline.
    ASSERT_TRUE(doc.ends_with("}\n"));
    nlohmann::json read;
    // A layout the reader cannot follow throws; catching it here prints the whole report next to
    // the line that stopped the reading.
    try {
      read = ReportReader(text).read();
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << text;
    }
    // Objects compare by key and integers by value, so neither key order nor signedness matters
    // here. Key order is left to the golden test below.
    EXPECT_EQ(nlohmann::json::parse(doc), read) << text;
  }
}

// The document's shape, as the README shows it, and its key order (the report's order).
TEST(PrecheckReportJSON, WarningFreeGolden) {
  std::ifstream in(::qvex::testing::SourceDir() + "/tests/render/fixtures/precheck_ok.json");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(renderPrecheckJSON(warningFreeParams()), want.str());
}

TEST(PrecheckReportJSON, InvalidUTF8FromOutsideIsReplacedNotFatal) {
  PreCheckParams p = warningFreeParams();
  // The byte 0xFF never occurs in valid UTF-8, and nlohmann's dump throws on such input by
  // default. One bad byte is expected to become one U+FFFD, the bytes EF BF BD, with the text
  // around it kept.
  p.ClusterName = "bad\xff name";
  auto doc = nlohmann::json::parse(renderPrecheckJSON(p));
  EXPECT_EQ(doc["eks"]["cluster"]["name"], "bad\xEF\xBF\xBD name");
}

}  // namespace
}  // namespace qvex::render
