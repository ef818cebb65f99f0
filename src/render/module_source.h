// Where Terraform fetches each module from: the maker's bucket or a local directory.
#pragma once

#include <string>
#include <string_view>

#include "render/modules.h"

namespace qvex::render {

// The published archive of a module for a program version: "qvex-0.0.15.tar.gz",
// "qvex-iam-0.0.15.tar.gz", "infra-eks-0.0.15.tar.gz", "qkarpenter-0.0.15.tar.gz".
std::string ModuleArchiveName(Module module, std::string_view version);

// The four download locations of one program version.
struct ModuleDownloadURLs {
  std::string qvexModuleDownloadURL;
  std::string iamModuleDownloadURL;
  std::string qkarpenterModuleDownloadURL;
  std::string infraEKSModuleDownloadURL;

  const std::string& of(Module module) const;
};

// "s3::https://<bucketHost>/<archive>" for each module; the s3:: prefix makes Terraform fetch
// the archive through its S3 getter (and so with the operator's AWS credentials).
ModuleDownloadURLs ComputeModuleDownloadURLs(std::string_view bucketHost, std::string_view version);

// The `source` of a module file: the archive inside moduleSrcDir when that is set (for
// installations without access to the bucket), else downloadURL. The directory is joined and
// cleaned like a path but neither checked nor searched: Terraform reports a missing archive.
std::string ModuleSource(Module module, std::string_view moduleSrcDir, std::string_view version,
                         std::string_view downloadURL);

}  // namespace qvex::render
