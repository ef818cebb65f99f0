// EKS objects as the program reads them from the API, and their decoding from the JSON answers.
// Field names follow the EKS API; a field the answer left out reads as empty, false or zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qvex::aws {

struct Issue {
  std::string Code;
  std::string Message;
  std::vector<std::string> ResourceIds;
};

struct ClusterHealth {
  std::vector<Issue> Issues;
};

struct Certificate {
  std::string Data;  // Base64 of the PEM text of the cluster's certificate authority
};

struct VpcConfigResponse {
  std::string VpcId;
  std::vector<std::string> SubnetIds;
  std::vector<std::string> SecurityGroupIds;  // the additional security groups
  std::string ClusterSecurityGroupId;
  bool EndpointPublicAccess = false;
  bool EndpointPrivateAccess = false;
  std::vector<std::string> PublicAccessCidrs;
};

struct AccessConfigResponse {
  std::string AuthenticationMode;  // API, API_AND_CONFIG_MAP or CONFIG_MAP
  bool BootstrapClusterCreatorAdminPermissions = false;
};

struct Cluster {
  std::string Name;
  std::string Arn;
  std::string Version;
  std::string PlatformVersion;
  std::string Status;
  std::string Endpoint;  // empty while the cluster is being created
  std::string RoleArn;
  std::optional<Certificate> CertificateAuthority;
  // Absent in answers about clusters without a VPC configuration; judged as such later.
  std::optional<VpcConfigResponse> ResourcesVpcConfig;
  ClusterHealth Health;
  AccessConfigResponse AccessConfig;
  std::map<std::string, std::string> Tags;
};

struct NodegroupScalingConfig {
  std::int32_t MinSize = 0;
  std::int32_t MaxSize = 0;
  std::int32_t DesiredSize = 0;
};

struct NodegroupHealth {
  std::vector<Issue> Issues;
};

struct Nodegroup {
  std::string NodegroupName;
  std::string NodegroupArn;
  std::string ClusterName;
  std::string Version;
  std::string ReleaseVersion;
  std::string Status;
  std::string CapacityType;
  std::string AmiType;
  std::string NodeRole;
  std::vector<std::string> InstanceTypes;
  std::vector<std::string> Subnets;
  NodegroupScalingConfig ScalingConfig;
  NodegroupHealth Health;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Tags;
};

struct DescribeClusterOutput {
  std::optional<aws::Cluster> Cluster;
};

struct ListNodegroupsOutput {
  std::vector<std::string> Nodegroups;
  std::string NextToken;
};

struct DescribeNodegroupOutput {
  std::optional<aws::Nodegroup> Nodegroup;
};

// An access entry: how EKS lets an IAM principal into a cluster whose authentication mode reads
// access entries (API or API_AND_CONFIG_MAP).
struct AccessEntry {
  std::string ClusterName;
  std::string PrincipalArn;
  std::vector<std::string> KubernetesGroups;
  std::string AccessEntryArn;
  // EKS sends epoch seconds, possibly with a fraction; absent when the answer left them out.
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
  std::optional<std::chrono::system_clock::time_point> ModifiedAt;
  std::map<std::string, std::string> Tags;
  std::string Username;
  std::string Type;  // STANDARD, EC2_LINUX, EC2_WINDOWS, FARGATE_LINUX, HYBRID_LINUX
};

// The clusters and namespaces an associated access policy applies to.
struct AccessScope {
  std::string Type;  // cluster or namespace
  std::vector<std::string> Namespaces;
};

struct AssociatedAccessPolicy {
  std::string PolicyArn;
  aws::AccessScope AccessScope;
  std::optional<std::chrono::system_clock::time_point> AssociatedAt;
  std::optional<std::chrono::system_clock::time_point> ModifiedAt;
};

// CreateAccessEntry's request. Empty members are left out of it.
struct CreateAccessEntryInput {
  std::string PrincipalArn;
  std::vector<std::string> KubernetesGroups;
  std::map<std::string, std::string> Tags;
  std::string Username;
  std::string Type;
};

// CreateAccessEntry's and DescribeAccessEntry's answer.
struct AccessEntryOutput {
  std::optional<aws::AccessEntry> AccessEntry;
};

struct ListAccessEntriesOutput {
  std::vector<std::string> AccessEntries;  // principal ARNs
  std::string NextToken;                   // empty on the last page
};

struct AssociateAccessPolicyOutput {
  std::string ClusterName;
  std::string PrincipalArn;
  std::optional<aws::AssociatedAccessPolicy> AssociatedAccessPolicy;
};

struct ListAssociatedAccessPoliciesOutput {
  std::string ClusterName;
  std::string PrincipalArn;
  std::vector<aws::AssociatedAccessPolicy> AssociatedAccessPolicies;
  std::string NextToken;  // empty on the last page
};

// Decoders of the EKS answers. Members of an unexpected JSON type read as absent.
base::Result<DescribeClusterOutput> parseDescribeCluster(const nlohmann::json& body);
base::Result<ListNodegroupsOutput> parseListNodegroups(const nlohmann::json& body);
base::Result<DescribeNodegroupOutput> parseDescribeNodegroup(const nlohmann::json& body);
base::Result<AccessEntryOutput> parseAccessEntry(const nlohmann::json& body);
base::Result<ListAccessEntriesOutput> parseListAccessEntries(const nlohmann::json& body);
base::Result<AssociateAccessPolicyOutput> parseAssociateAccessPolicy(const nlohmann::json& body);
base::Result<ListAssociatedAccessPoliciesOutput> parseListAssociatedAccessPolicies(
    const nlohmann::json& body);

// CreateAccessEntry's request body.
nlohmann::json createAccessEntryBody(const CreateAccessEntryInput& input);

}  // namespace qvex::aws
