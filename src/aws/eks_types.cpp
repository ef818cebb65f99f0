// Decoding of the EKS JSON answers.
#include "aws/eks_types.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qvex::aws {

namespace {

using nlohmann::json;

// The member key of j when it is an object holding one, else null.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string str(const json& j, const char* key) {
  const json* m = member(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

bool boolean(const json& j, const char* key) {
  const json* m = member(j, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::int32_t int32(const json& j, const char* key) {
  const json* m = member(j, key);
  if (m == nullptr || !m->is_number_integer()) return 0;
  auto v = m->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

std::vector<std::string> strings(const json& j, const char* key) {
  std::vector<std::string> out;
  const json* m = member(j, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const json& e : *m) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> stringMap(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  const json* m = member(j, key);
  if (m == nullptr || !m->is_object()) return out;
  for (const auto& [k, v] : m->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::vector<Issue> issues(const json& j) {
  std::vector<Issue> out;
  const json* m = member(j, "issues");
  if (m == nullptr || !m->is_array()) return out;
  for (const json& e : *m) {
    out.push_back(Issue{str(e, "code"), str(e, "message"), strings(e, "resourceIds")});
  }
  return out;
}

Cluster cluster(const json& j) {
  Cluster c;
  c.Name = str(j, "name");
  c.Arn = str(j, "arn");
  c.Version = str(j, "version");
  c.PlatformVersion = str(j, "platformVersion");
  c.Status = str(j, "status");
  c.Endpoint = str(j, "endpoint");
  c.RoleArn = str(j, "roleArn");
  if (const json* ca = member(j, "certificateAuthority"); ca != nullptr && ca->is_object()) {
    c.CertificateAuthority = Certificate{str(*ca, "data")};
  }
  if (const json* v = member(j, "resourcesVpcConfig"); v != nullptr && v->is_object()) {
    VpcConfigResponse cfg;
    cfg.VpcId = str(*v, "vpcId");
    cfg.SubnetIds = strings(*v, "subnetIds");
    cfg.SecurityGroupIds = strings(*v, "securityGroupIds");
    cfg.ClusterSecurityGroupId = str(*v, "clusterSecurityGroupId");
    cfg.EndpointPublicAccess = boolean(*v, "endpointPublicAccess");
    cfg.EndpointPrivateAccess = boolean(*v, "endpointPrivateAccess");
    cfg.PublicAccessCidrs = strings(*v, "publicAccessCidrs");
    c.ResourcesVpcConfig = std::move(cfg);
  }
  if (const json* h = member(j, "health")) c.Health.Issues = issues(*h);
  if (const json* a = member(j, "accessConfig")) {
    c.AccessConfig.AuthenticationMode = str(*a, "authenticationMode");
    c.AccessConfig.BootstrapClusterCreatorAdminPermissions =
        boolean(*a, "bootstrapClusterCreatorAdminPermissions");
  }
  c.Tags = stringMap(j, "tags");
  return c;
}

Nodegroup nodegroup(const json& j) {
  Nodegroup n;
  n.NodegroupName = str(j, "nodegroupName");
  n.NodegroupArn = str(j, "nodegroupArn");
  n.ClusterName = str(j, "clusterName");
  n.Version = str(j, "version");
  n.ReleaseVersion = str(j, "releaseVersion");
  n.Status = str(j, "status");
  n.CapacityType = str(j, "capacityType");
  n.AmiType = str(j, "amiType");
  n.NodeRole = str(j, "nodeRole");
  n.InstanceTypes = strings(j, "instanceTypes");
  n.Subnets = strings(j, "subnets");
  if (const json* s = member(j, "scalingConfig")) {
    n.ScalingConfig = {int32(*s, "minSize"), int32(*s, "maxSize"), int32(*s, "desiredSize")};
  }
  if (const json* h = member(j, "health")) n.Health.Issues = issues(*h);
  n.Labels = stringMap(j, "labels");
  n.Tags = stringMap(j, "tags");
  return n;
}

// An epoch-seconds time stamp, as EKS sends them (1709660529.123). Anything else reads as absent.
std::optional<std::chrono::system_clock::time_point> epochTime(const json& j, const char* key) {
  const json* m = member(j, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  double seconds = m->get<double>();
  using Clock = std::chrono::system_clock;
  // Beyond what the clock holds: not a time EKS would send.
  constexpr double kLimit = 1e11;
  if (!std::isfinite(seconds) || std::fabs(seconds) > kLimit) return std::nullopt;
  auto micros = std::chrono::microseconds(std::llround(seconds * 1e6));
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(micros));
}

AccessEntry accessEntry(const json& j) {
  AccessEntry e;
  e.ClusterName = str(j, "clusterName");
  e.PrincipalArn = str(j, "principalArn");
  e.KubernetesGroups = strings(j, "kubernetesGroups");
  e.AccessEntryArn = str(j, "accessEntryArn");
  e.CreatedAt = epochTime(j, "createdAt");
  e.ModifiedAt = epochTime(j, "modifiedAt");
  e.Tags = stringMap(j, "tags");
  e.Username = str(j, "username");
  e.Type = str(j, "type");
  return e;
}

AssociatedAccessPolicy associatedPolicy(const json& j) {
  AssociatedAccessPolicy p;
  p.PolicyArn = str(j, "policyArn");
  if (const json* s = member(j, "accessScope")) {
    p.AccessScope = {str(*s, "type"), strings(*s, "namespaces")};
  }
  p.AssociatedAt = epochTime(j, "associatedAt");
  p.ModifiedAt = epochTime(j, "modifiedAt");
  return p;
}

base::Error notAnObject(const char* operation) {
  return base::Error(std::string("failed to decode EKS ") + operation +
                     " answer: not a JSON object");
}

}  // namespace

base::Result<DescribeClusterOutput> parseDescribeCluster(const json& body) {
  if (!body.is_object()) return notAnObject("DescribeCluster");
  DescribeClusterOutput out;
  if (const json* c = member(body, "cluster"); c != nullptr && c->is_object()) {
    out.Cluster = cluster(*c);
  }
  return out;
}

base::Result<ListNodegroupsOutput> parseListNodegroups(const json& body) {
  if (!body.is_object()) return notAnObject("ListNodegroups");
  return ListNodegroupsOutput{strings(body, "nodegroups"), str(body, "nextToken")};
}

base::Result<DescribeNodegroupOutput> parseDescribeNodegroup(const json& body) {
  if (!body.is_object()) return notAnObject("DescribeNodegroup");
  DescribeNodegroupOutput out;
  if (const json* n = member(body, "nodegroup"); n != nullptr && n->is_object()) {
    out.Nodegroup = nodegroup(*n);
  }
  return out;
}

base::Result<AccessEntryOutput> parseAccessEntry(const json& body) {
  if (!body.is_object()) return notAnObject("AccessEntry");
  AccessEntryOutput out;
  if (const json* e = member(body, "accessEntry"); e != nullptr && e->is_object()) {
    out.AccessEntry = accessEntry(*e);
  }
  return out;
}

base::Result<ListAccessEntriesOutput> parseListAccessEntries(const json& body) {
  if (!body.is_object()) return notAnObject("ListAccessEntries");
  return ListAccessEntriesOutput{strings(body, "accessEntries"), str(body, "nextToken")};
}

base::Result<AssociateAccessPolicyOutput> parseAssociateAccessPolicy(const json& body) {
  if (!body.is_object()) return notAnObject("AssociateAccessPolicy");
  AssociateAccessPolicyOutput out{str(body, "clusterName"), str(body, "principalArn"), {}};
  if (const json* p = member(body, "associatedAccessPolicy"); p != nullptr && p->is_object()) {
    out.AssociatedAccessPolicy = associatedPolicy(*p);
  }
  return out;
}

base::Result<ListAssociatedAccessPoliciesOutput> parseListAssociatedAccessPolicies(
    const json& body) {
  if (!body.is_object()) return notAnObject("ListAssociatedAccessPolicies");
  ListAssociatedAccessPoliciesOutput out;
  out.ClusterName = str(body, "clusterName");
  out.PrincipalArn = str(body, "principalArn");
  out.NextToken = str(body, "nextToken");
  if (const json* list = member(body, "associatedAccessPolicies"); list && list->is_array()) {
    for (const json& p : *list) {
      if (p.is_object()) out.AssociatedAccessPolicies.push_back(associatedPolicy(p));
    }
  }
  return out;
}

json createAccessEntryBody(const CreateAccessEntryInput& input) {
  json body = json::object();
  body["principalArn"] = input.PrincipalArn;
  if (!input.KubernetesGroups.empty()) body["kubernetesGroups"] = input.KubernetesGroups;
  if (!input.Tags.empty()) body["tags"] = input.Tags;
  if (!input.Username.empty()) body["username"] = input.Username;
  if (!input.Type.empty()) body["type"] = input.Type;
  return body;
}

}  // namespace qvex::aws
