// The role map of the aws-auth ConfigMap, through which EKS turns IAM roles into Kubernetes users:
// the N-Surge roles are added to it when missing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "k8s/client.h"

namespace qvex::k8s {

// One entry of mapRoles.
struct MapRole {
  std::vector<std::string> Groups;
  std::string RoleARN;
  std::string Username;
};

using MapRoles = std::vector<MapRole>;

// Reads mapRoles text: a YAML list of mappings, of which the keys groups, rolearn and username are
// read and any other is ignored. Empty text is an empty list.
base::Result<MapRoles> parseMapRoles(const std::string& text);

// Writes entries with the keys groups, rolearn and username, in that order.
std::string marshalMapRoles(const MapRoles& roles);

// Finds the N-Surge roles of a cluster: the ARN of each role that exists, keyed by "controller"
// and "worker". Supplied by the caller, which owns the AWS session.
using NSurgeRoleLookup = std::function<base::Result<std::map<std::string, std::string>>(
    const base::Context& ctx, const std::string& clusterName)>;

// Maps every N-Surge role that mapRoles of the ConfigMap lacks (compared by exact ARN) to the
// user admin in group system:masters, and returns the ARNs of all N-Surge roles found. The
// ConfigMap is written only when a role is missing, under the conflict retry; each attempt
// re-reads it and merges into what it holds then, so a mapping another writer adds meanwhile is
// kept. Existing entries keep every key they have; only the ConfigMap's mapRoles changes.
base::Result<std::vector<std::string>> ApplyIAMAuth(const base::Context& ctx, const Client& client,
                                                    const std::string& clusterName,
                                                    const std::string& namespace_,
                                                    const std::string& configMapName,
                                                    const NSurgeRoleLookup& getNSurgeRoles);

}  // namespace qvex::k8s
