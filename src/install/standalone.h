// The standalone stack's own steps: the infra-eks module and the listing of the product outputs.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "install/module_files.h"
#include "terraform/outputs_fwd.h"
#include "terraform/terraform.h"

namespace qvex::install {

// The infra-eks apply has a fixed deadline; --apply-timeout is the IAM module's.
inline constexpr std::chrono::minutes kInfraApplyTimeout{30};

// Writes the infra-eks module file when it is due (after validateStandaloneArgs and the
// environment check, before the old file is touched), applies it under kInfraApplyTimeout with
// Terraform's lines streamed, and returns the module's outputs, read under ctx alone.
base::Result<terraform::Outputs> applyInfra(const base::Context& ctx,
                                            const terraform::Client& terraform,
                                            const ModuleFiles& files, const StandaloneStack& stack);

// Prints the product module's outputs under the heading "Q-Vex Management Server", one per line
// in name order; a sensitive output's value is replaced by a fixed mask.
base::Result<void> printQVEXOutputs(const base::Context& ctx, const terraform::Client& terraform,
                                    const std::string& qvexModuleConfigDir,
                                    const base::TextOut& out = base::writeStdout);

// What a sensitive output shows instead of its value (Terraform's own word for it).
inline constexpr const char* kSensitiveMask = "<sensitive>";

}  // namespace qvex::install
