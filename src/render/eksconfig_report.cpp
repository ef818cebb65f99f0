// The eksconfig report.
#include "render/eksconfig_report.h"

#include "base/io.h"
#include "render/lines.h"
#include "render/qkarpenter_row.h"

namespace qvex::render {

namespace {

// The report's details sit four blanks in, one less than the precheck report's.
constexpr int kDetail = 4;
// The affinity lines under "- Key:" line up under the key, after the dash and its blank.
constexpr int kAffinityDetail = 6;

void iam(LineWriter& w, const EKSConfigParams& p) {
  w.Heading("Q-Vex IAM Roles");
  if (p.AccessEntries) {
    w.Label("IAM Access Entries: authentication mode API");
  } else {
    w.Label("IAM ConfigMap: " + p.AuthConfigMapNamespace + "/" + p.AuthConfigMapName);
  }
  for (const IAMParams& row : p.IAM) {
    if (!row.RoleWarning.empty()) {
      w.Item(row.RoleIcon, row.RoleWarning);
    } else if (p.AccessEntries) {
      w.Item(row.RoleIcon, row.RoleARN + " (access entry: AmazonEKSClusterAdminPolicy, cluster)");
    } else {
      w.Item(row.RoleIcon, row.RoleARN);
    }
  }
}

void cni(LineWriter& w, const EKSConfigParams& p) {
  w.Heading("CNI Nodegroup Affinity");
  for (const CNINodegroupAffinityParams& row : p.CNI) {
    if (!row.Warning.empty()) {
      w.Item(row.Icon, row.Warning);
      continue;
    }
    w.Item(row.Icon, "Name: " + row.Name);
    w.Detail("Namespace: " + row.Namespace, kDetail);
    if (!row.ReadyPods.empty()) w.Detail("Ready Pods: " + row.ReadyPods, kDetail);
    w.Detail("Q-Vex node affinity:", kDetail);
    w.Detail("- Key: " + row.AffinityKey, kDetail);
    w.Detail("Operator: " + row.AffinityOperator, kAffinityDetail);
    std::string values = "Values: ";
    for (const std::string& v : row.AffinityValues)
      values += v;  // Kept text, see docs/kept-texts.md.
    w.Detail(values, kAffinityDetail);
  }
}

void qkarpenter(LineWriter& w, const EKSConfigParams& p) {
  w.Heading("qKarpenter");
  writeQKarpenterRow(w, p.QKarpenter);
}

}  // namespace

std::string renderEKSConfig(const EKSConfigParams& params) {
  LineWriter w;
  iam(w, params);
  cni(w, params);
  qkarpenter(w, params);
  return w.str();
}

base::Result<void> printEKSConfig(const EKSConfigParams& params, int fd) {
  auto written = base::writeAll(fd, renderEKSConfig(params));
  if (!written) return base::wrap("failed to apply template to stdout", written.error());
  return {};
}

}  // namespace qvex::render
