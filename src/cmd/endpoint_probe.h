// Whether this workstation can reach the cluster's Kubernetes API server and be let in.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "aws/eks_types.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/invocation.h"
#include "cmd/kubeconfig_refresh.h"

namespace qvex::cmd {

struct EndpointProbeResult {
  // False only when the API server answered with a status below 400.
  bool connStatus = true;
  // Set when no HTTP answer was obtained; absent whenever an answer came, whatever its status.
  std::optional<base::Error> err;
};

// Sends one GET with an EKS bearer token (for the --cluster name, from the run's AWS session) to
// the cluster's endpoint, trusting only the cluster's certificate authority and no proxy. The
// request is bounded by --http-timeout, so an endpoint that never answers cannot hang the caller.
EndpointProbeResult clusterEndpointReachabilityCheck(const base::Context& ctx,
                                                     const Invocation& inv,
                                                     const aws::Cluster& cluster);
// The same with a token for clusterName from getToken and an explicit bound on the request.
EndpointProbeResult clusterEndpointReachabilityCheck(const base::Context& ctx,
                                                     const aws::Cluster& cluster,
                                                     const std::string& clusterName,
                                                     const EKSTokenSource& getToken,
                                                     std::chrono::nanoseconds requestTimeout);

}  // namespace qvex::cmd
