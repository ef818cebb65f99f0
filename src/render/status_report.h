// The status report: the installation, its modules and their drift, as text or as one JSON
// document.
#pragma once

#include <string>
#include <vector>

namespace qvex::render {

// One output as the status shows it: a sensitive one never with its value.
struct StatusOutput {
  std::string Name;
  std::string Value;  // empty when Sensitive
  bool Sensitive = false;
};

// A resource a plan changes: its address and the change ("update", "delete", "create",
// "replace").
struct StatusChange {
  std::string Address;
  std::string Action;
};

struct ModuleStatus {
  std::string Name;  // as plan --module takes it: "product", "iam", "autoscaler", "infra-eks"
  std::string Directory;
  bool Present = false;      // its directory holds its main.tf
  int Resources = 0;         // managed resource instances in its state
  std::string Archive;       // the archive its main.tf names
  std::string BuildArchive;  // the one this build installs
  std::vector<StatusOutput> Outputs;
  std::string Problem;  // why the module could not be read; empty when it could
  bool DriftChecked = false;
  std::vector<StatusChange> Drifted;  // changed outside Terraform
  std::vector<StatusChange> Pending;  // between the configuration and the state
};

// An N-Surge role and whether the cluster lets it in (its aws-auth mapping, or its access entry
// with the administrator policy on an API cluster).
struct WiringRole {
  std::string ARN;
  bool Mapped = false;
};

// A Corvane DaemonSet of the takeover: the nodegroup requirement of each node-selector term
// ("eks.amazonaws.com/nodegroup In q-compute"), its pods.
struct WiringDaemonSet {
  std::string Name;
  std::string Namespace;
  bool Present = false;
  std::vector<std::string> Split;
  std::string ReadyPods;  // "<numberReady>/<desiredNumberScheduled>"
};

// What eksconfig left in the cluster, as read back.
struct WiringStatus {
  bool Read = false;    // false: the cluster could not be reached, Problem says why
  std::string Problem;  // a failed read; empty when every read worked
  std::string AuthenticationMode;
  bool AccessEntries = false;  // the roles are let in by access entries, not aws-auth
  std::vector<WiringRole> Roles;
  WiringDaemonSet CNI;
  WiringDaemonSet CSI;
  bool AutoscalerPresent = false;
  bool AutoscalerReady = false;
  std::string AutoscalerReadyPods;  // "<readyReplicas>/<replicas>"
};

// Whether anything of the wiring is missing or could not be read.
bool wiringDegraded(const WiringStatus& w);

struct StatusParams {
  std::string Account;
  std::string Region;
  std::string Cluster;
  bool Standalone = false;
  std::vector<ModuleStatus> Modules;
  WiringStatus Wiring;
  int ExitStatus = 0;
};

std::string renderStatus(const StatusParams& p);
// One JSON document (docs/status.schema.json), ended by a newline.
std::string renderStatusJSON(const StatusParams& p);

}  // namespace qvex::render
