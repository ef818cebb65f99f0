// The report rows that more than one command's report shows.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "k8s/rest.h"
#include "render/rows.h"
#include "terraform/terraform.h"

namespace qvex::install {

// The row of one CNI DaemonSet object.
render::CNIParams cniParams(const k8s::Object& cni);

// The autoscaler row: the Deployment's namespace and replicas, the module's version output.
base::Result<render::QKarpenterParams> qkarpenterParams(
    const base::Context& ctx, const terraform::Client& terraform,
    const std::string& qkarpenterModuleConfigDir, const k8s::Object& qkarpenter);

}  // namespace qvex::install
