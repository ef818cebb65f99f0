// The four module files as the commands write them: sources, checks and write policies.
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/invocation.h"
#include "render/modules.h"
#include "terraform/outputs_fwd.h"

namespace qvex::cmd {

// The options the product module file cannot do without, one violation per line.
base::Result<void> validatePrecheckArgs(const Options& opts);
// The options a standalone stack cannot do without, one violation per line.
base::Result<void> validateStandaloneArgs(const Options& opts);

// The `source` of a module file: the archive in --module-src-dir, or the download location.
std::string moduleSource(const Invocation& inv, render::Module module);

// Each writer writes main.tf in its module's state directory when it is missing or
// --override-existing-params is set, after its checks; an existing file is otherwise left as it
// is. Returns whether the file was written. The product module's parameters, its source
// included, come from the assessment.
base::Result<bool> writeQVEXModuleFile(const Invocation& inv,
                                       const render::QVEXModuleParams& params);
base::Result<bool> writeIAMModuleFile(const Invocation& inv, const std::string& eksClusterName,
                                      const std::string& region);
base::Result<bool> writeInfraModuleFile(const Invocation& inv, const std::string& region);
base::Result<bool> writeQKarpenterModuleFile(const Invocation& inv,
                                             const terraform::Outputs& qvexOutputs);

}  // namespace qvex::cmd
