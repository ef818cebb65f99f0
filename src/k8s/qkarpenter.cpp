// The qKarpenter autoscaler's Deployment.
#include "k8s/qkarpenter.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "base/strings.h"
#include "k8s/client.h"
#include "k8s/wait.h"

namespace qvex::k8s {

// Fetches one Deployment through the client's REST layer, with the request run as the check of
// waitWithBackoff, which tests ctx before calling it. The check either fails or reports done, so
// the loop never reaches a pause or a second round.
base::Result<Object> GetQKarpenter(const base::Context& ctx, const Client& client,
                                   const std::string& namespace_) {
  const RestClient& rest = *client.rest;
  Object deployment;
  base::StatusWait status(
      fmt::format("waiting for the deployment {}/{}", namespace_, kQKarpenterDeployment));
  auto waited = waitWithBackoff(
      ctx, backoff,
      [&]() -> base::Result<bool> {
        auto got = rest.Get(ctx, kDeployments, namespace_, kQKarpenterDeployment);
        if (!got) {
          // Kept text, see docs/kept-texts.md.
          return base::wrap(
              fmt::format("failed to fetch deployment {} in namespace {}",
                          base::quote(kQKarpenterDeployment), base::quote(namespace_)),
              got.error());
        }
        // The check can only return a flag, so the object leaves through the captured variable,
        // which is set before true is reported.
        deployment = std::move(*got);
        return true;
      },
      client.pause);
  // Kept text, see docs/kept-texts.md.
  if (!waited) return base::wrap("failed to fetch qKarpenter's deployments", waited.error());
  return deployment;
}

}  // namespace qvex::k8s
