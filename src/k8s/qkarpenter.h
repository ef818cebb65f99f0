// The qKarpenter autoscaler's Deployment, as the reports show it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "k8s/client.h"
#include "k8s/rest.h"

namespace qvex::k8s {

inline constexpr const char* kQKarpenterDeployment = "qkarpenter-crv";

// The Deployment qkarpenter-crv in namespace. Fetched once: a failure is not retried.
base::Result<Object> GetQKarpenter(const base::Context& ctx, const Client& client,
                                   const std::string& namespace_);

}  // namespace qvex::k8s
