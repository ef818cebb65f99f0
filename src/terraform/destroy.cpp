// Destroy, streamed.
#include "terraform/runner.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

// Streams terraform destroy without running Init first, unlike Apply, so the directory must
// already be initialised; destroyRefresh decides whether Terraform refreshes the state beforehand.
base::Result<void> Destroy(const base::Context& ctx, const Client& client,
                           const std::string& module, bool destroyRefresh) {
  if (auto r = streamOutput(ctx, spawnOptions(client, destroyArgs(module, destroyRefresh)),
                            client.explainLocks);
      !r) {
    return base::wrap("failed to stream destroy command's output", r.error());
  }
  return {};
}

}  // namespace qvex::terraform
