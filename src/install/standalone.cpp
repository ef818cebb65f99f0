// The standalone stack's own steps: the infra-eks module and the listing of the product outputs.
#include "install/standalone.h"

#include <fmt/format.h>

#include "base/io.h"
#include "base/strings.h"
#include "install/apply.h"
#include "install/cluster_dirs.h"
#include "install/eksconfig.h"
#include "install/iam.h"
#include "install/kubeconfig_refresh.h"
#include "install/lookups.h"
#include "install/module_files.h"
#include "k8s/client.h"
#include "product/cluster_names.h"
#include "terraform/outputs.h"

namespace qvex::install {

base::Result<terraform::Outputs> applyInfra(const base::Context& ctx,
                                            const terraform::Client& terraform,
                                            const ModuleFiles& files,
                                            const StandaloneStack& stack) {
  if (auto r = writeInfraModuleFile(ctx, files, stack); !r) return r.error();
  const std::string& dir = files.dirs.infraModuleConfigDir;
  {
    base::ScopedTimeout deadline(ctx, kInfraApplyTimeout);
    if (auto r = terraform::Apply(deadline.ctx(), terraform, dir); !r) {
      return base::wrap("failed to apply the Terraform module " + base::quote(dir), r.error());
    }
  }
  auto outputs = terraform::moduleOutputs(ctx, terraform, dir);
  if (!outputs) {
    return outputs.error();
  }
  return outputs;
}

base::Result<void> printQVEXOutputs(const base::Context& ctx, const terraform::Client& terraform,
                                    const std::string& qvexModuleConfigDir,
                                    const base::TextOut& out) {
  const std::string& dir = qvexModuleConfigDir;
  auto outputs = terraform::moduleOutputs(ctx, terraform, dir);
  if (!outputs) {
    return outputs.error();
  }
  std::string listing = "Q-Vex Management Server\n----------------------\n";
  // Outputs is ordered by name: the same stack lists the same way on every run.
  for (const auto& [name, output] : *outputs) {
    listing +=
        name + " = " +
        (output.Sensitive ? std::string(kSensitiveMask) : terraform::formatValue(output.Value)) +
        "\n";
  }
  if (auto r = out(listing); !r) {
    return base::wrap("failed to write the outputs to stdout", r.error());
  }
  return {};
}

}  // namespace qvex::install
