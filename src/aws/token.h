// The EKS bearer token: a presigned STS GetCallerIdentity URL that names the cluster, which the
// cluster's API server replays to STS to learn who is calling.
#pragma once

#include <chrono>
#include <string>

#include "aws/credentials.h"
#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::aws {

// The prefix of version-1 tokens of the scheme.
inline constexpr std::string_view kEKSTokenPrefix = "k8s-aws-v1.";

// A token for clusterName (its name, not its ARN) from the session's STS endpoint and
// credentials. It is valid for a short time only: use it at once. Errors read
// "failed to generate HTTP request: ...".
base::Result<std::string> GetEKSToken(const base::Context& ctx, const Client& client,
                                      const std::string& clusterName);

// The token for clusterName presigned at time now with credentials for the endpoint of sts.
base::Result<std::string> presignEKSToken(const ServiceClient& sts, const Credentials& credentials,
                                          const std::string& clusterName,
                                          std::chrono::system_clock::time_point now);

}  // namespace qvex::aws
