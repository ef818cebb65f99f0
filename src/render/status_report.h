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

struct StatusParams {
  std::string Account;
  std::string Region;
  std::string Cluster;
  bool Standalone = false;
  std::vector<ModuleStatus> Modules;
  int ExitStatus = 0;
};

std::string renderStatus(const StatusParams& p);
// One JSON document (docs/status.schema.json), ended by a newline.
std::string renderStatusJSON(const StatusParams& p);

}  // namespace qvex::render
