// Where Terraform fetches each module from: the maker's bucket or a local directory.
#include "render/module_source.h"

#include <fmt/format.h>

#include "base/files.h"

namespace qvex::render {

// Builds archive names, download URLs and module sources by formatting strings alone.
// ModuleArchiveName is the common base: both the bucket URLs and the local path end in its result,
// so changing a name there moves both.
std::string ModuleArchiveName(Module module, std::string_view version) {
  switch (module) {
    case Module::QVEX:
      return fmt::format("qvex-{}.tar.gz", version);
    case Module::IAM:
      return fmt::format("qvex-iam-{}.tar.gz", version);
    case Module::InfraEKS:
      return fmt::format("infra-eks-{}.tar.gz", version);
    case Module::QKarpenter:
      return fmt::format("qkarpenter-{}.tar.gz", version);
  }
  return {};
}

const std::string& ModuleDownloadURLs::of(Module module) const {
  switch (module) {
    case Module::QVEX:
      return qvexModuleDownloadURL;
    case Module::IAM:
      return iamModuleDownloadURL;
    case Module::InfraEKS:
      return infraEKSModuleDownloadURL;
    case Module::QKarpenter:
      // Leaving the switch here lets the final return serve this case and still give a reference
      // on every path.
      break;
  }
  return qkarpenterModuleDownloadURL;
}

ModuleDownloadURLs ComputeModuleDownloadURLs(std::string_view bucketHost,
                                             std::string_view version) {
  auto url = [&](Module m) {
    return fmt::format("s3::https://{}/{}", bucketHost, ModuleArchiveName(m, version));
  };
  // Designated initializers must follow the struct's declaration order, so qkarpenter comes before
  // infraEKS.
  return {
      .qvexModuleDownloadURL = url(Module::QVEX),
      .iamModuleDownloadURL = url(Module::IAM),
      .qkarpenterModuleDownloadURL = url(Module::QKarpenter),
      .infraEKSModuleDownloadURL = url(Module::InfraEKS),
  };
}

std::string ModuleSource(Module module, std::string_view moduleSrcDir, std::string_view version,
                         std::string_view downloadURL) {
  if (moduleSrcDir.empty()) return std::string(downloadURL);
  // With directory "/opt/mods", module IAM and version "0.0.15" the path is
  // "/opt/mods/qvex-iam-0.0.15.tar.gz"; downloadURL is then ignored.
  return base::CleanPath(fmt::format("{}/{}", moduleSrcDir, ModuleArchiveName(module, version)));
}

}  // namespace qvex::render
