// Where Terraform fetches each module from: the maker's bucket or a local directory.
#include "render/module_source.h"

#include <fmt/format.h>

#include "base/files.h"

namespace qvex::render {

std::string ModuleArchiveName(Module module, std::string_view version) {
  switch (module) {
    case Module::kQVEX:
      return fmt::format("qvex-{}.tar.gz", version);
    case Module::kIAM:
      return fmt::format("qvex-iam-{}.tar.gz", version);
    case Module::kInfraEKS:
      return fmt::format("infra-eks-{}.tar.gz", version);
    case Module::kQKarpenter:
      return fmt::format("qkarpenter-{}.tar.gz", version);
  }
  return {};
}

const std::string& ModuleDownloadURLs::of(Module module) const {
  switch (module) {
    case Module::kQVEX:
      return qvexModuleDownloadURL;
    case Module::kIAM:
      return iamModuleDownloadURL;
    case Module::kInfraEKS:
      return infraEKSModuleDownloadURL;
    case Module::kQKarpenter:
      break;
  }
  return qkarpenterModuleDownloadURL;
}

ModuleDownloadURLs ComputeModuleDownloadURLs(std::string_view bucketHost,
                                             std::string_view version) {
  auto url = [&](Module m) {
    return fmt::format("s3::https://{}/{}", bucketHost, ModuleArchiveName(m, version));
  };
  return {
      .qvexModuleDownloadURL = url(Module::kQVEX),
      .iamModuleDownloadURL = url(Module::kIAM),
      .qkarpenterModuleDownloadURL = url(Module::kQKarpenter),
      .infraEKSModuleDownloadURL = url(Module::kInfraEKS),
  };
}

std::string ModuleSource(Module module, std::string_view moduleSrcDir, std::string_view version,
                         std::string_view downloadURL) {
  if (moduleSrcDir.empty()) return std::string(downloadURL);
  return base::CleanPath(fmt::format("{}/{}", moduleSrcDir, ModuleArchiveName(module, version)));
}

}  // namespace qvex::render
