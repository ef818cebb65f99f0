// Where Terraform fetches each module from: the maker's bucket or a local directory.
#include "template/module_source.h"

#include <fmt/format.h>

#include <vector>

namespace qvex::tmpl {

namespace {

// The shortest equivalent of a slash-separated path, by the rules of Go's path cleaning:
// repeated slashes collapse, "." elements go, ".." removes the element before it (and is dropped
// at the root), and an empty result is ".".
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes path.size() so that the last element is handled too; a trailing slash
  // merely gives an empty one, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." can cancel only a real element. In a relative path the surplus ones stay in front:
      // "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path can end up empty here, since a rooted one keeps at least its "/".
  return out.empty() ? "." : out;
}

}  // namespace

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
  // Reached only for a value outside the enumerators, which yields an empty name.
  return {};
}

// The reference is to a member, so it must not outlive this object. kQKarpenter leaves the switch
// and shares the final return, which gives every path a result.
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
  // The "s3::" prefix makes Terraform fetch the archive with its S3 getter instead of plain HTTPS.
  auto url = [&](Module m) {
    return fmt::format("s3::https://{}/{}", bucketHost, ModuleArchiveName(m, version));
  };
  // Designated initializers must follow the order in which the struct declares its fields.
  return {
      .qvexModuleDownloadURL = url(Module::kQVEX),
      .iamModuleDownloadURL = url(Module::kIAM),
      .qkarpenterModuleDownloadURL = url(Module::kQKarpenter),
      .infraEKSModuleDownloadURL = url(Module::kInfraEKS),
  };
}

std::string ModuleSource(Module module, std::string_view moduleSrcDir, std::string_view version,
                         std::string_view downloadURL) {
  // A local directory takes precedence and downloadURL is then ignored. For kIAM, "/opt/mods/" and
  // "1.2" give "/opt/mods/qvex-iam-1.2.tar.gz", the doubled slash being cleaned away.
  if (moduleSrcDir.empty()) return std::string(downloadURL);
  return cleanPath(fmt::format("{}/{}", moduleSrcDir, ModuleArchiveName(module, version)));
}

}  // namespace qvex::tmpl
