// The EKS integration that eksconfig and create-standalone share, and the autoscaler row that the
// post-install report shows too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/invocation.h"
#include "k8s/rest.h"
#include "render/eksconfig_report.h"
#include "terraform/outputs_fwd.h"

namespace qvex::cmd {

// Maps the N-Surge roles in aws-auth, splits the CNI and CSI DaemonSets, installs the autoscaler
// and prints the report. The standalone flow first refreshes the kubeconfig and rebuilds the
// Kubernetes client from it. The first failing step ends the run; nothing done is undone.
base::Result<void> runEKSConfig(const base::Context& ctx, Invocation& inv, bool isStandaloneFlow);

// The three Kubernetes steps, each under its own --http-timeout deadline.
base::Result<std::vector<std::string>> applyIAMAuth(const base::Context& ctx,
                                                    const Invocation& inv);
base::Result<std::vector<k8s::Object>> updateCNIConfiguration(const base::Context& ctx,
                                                              const Invocation& inv);
base::Result<std::vector<k8s::Object>> updateCSIConfiguration(const base::Context& ctx,
                                                              const Invocation& inv);

// Writes the autoscaler module file when it is due, applies it under a fixed 30-minute deadline
// and returns the autoscaler's Deployment.
base::Result<k8s::Object> applyQKarpenter(const base::Context& ctx, const Invocation& inv,
                                          const terraform::Outputs& qvexModuleOutputs);

// The report's model from the mapped role ARNs, the CNI DaemonSets and the Deployment.
base::Result<render::EKSConfigParams> eksConfigParams(const base::Context& ctx,
                                                      const Invocation& inv,
                                                      const std::vector<std::string>& iamRoles,
                                                      const std::vector<k8s::Object>& cnis,
                                                      const k8s::Object& qkarpenter);

// The autoscaler row: the Deployment's namespace and replicas, the module's version output. On a
// failed output read the row filled so far comes with the error.
struct QKarpenterRow {
  render::QKarpenterParams row;
  std::optional<base::Error> err;
};
QKarpenterRow qkarpenterParams(const base::Context& ctx, const Invocation& inv,
                               const k8s::Object& qkarpenter);

base::Result<void> executeEKSConfigTmpls(const render::EKSConfigParams& params);

}  // namespace qvex::cmd
