// Whether this workstation can reach the cluster's Kubernetes API server and be let in.
#pragma once

#include <chrono>
#include <string>

#include "aws/eks_types.h"
#include "base/context.h"
#include "base/error.h"
#include "install/kubeconfig_refresh.h"

namespace qvex::precheck {

// Sends one GET with an EKS bearer token for clusterName from getToken to the cluster's
// endpoint, trusting only the cluster's certificate authority and no proxy. The request is bounded
// by requestTimeout (none when zero), so an endpoint that never answers cannot hang the caller.
// The value is connStatus: false only when the API server answered with a status below 400. The
// error is set when no HTTP answer was obtained, and absent whenever an answer came, whatever its
// status; the precheck goes on either way.
base::Partial<bool> clusterEndpointReachabilityCheck(const base::Context& ctx,
                                                     const aws::Cluster& cluster,
                                                     const std::string& clusterName,
                                                     const install::EKSTokenSource& getToken,
                                                     std::chrono::nanoseconds requestTimeout);

}  // namespace qvex::precheck
