// The version report.
#pragma once

#include <string>

namespace qvex::render {

struct VersionParams {
  std::string QvexSetupVersion;
  std::string ToolchainVersion;  // the compiler that built the program
  std::string OS;
  std::string Arch;
  std::string Icon;
  std::string DownloadURLQVEXModule;
  std::string DownloadURLIAMModule;
  std::string DownloadURLQKarpenter;
  std::string DownloadURLInfraEKSModule;
};

// A record with the build's toolchain, platform and icon filled in.
VersionParams newVersionParams();

// The eight lines of the version report.
std::string renderVersion(const VersionParams& p);

}  // namespace qvex::render
