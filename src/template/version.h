// The version report.
#pragma once

#include <string>

namespace qvex::tmpl {

// The OK icon that starts every report line carrying a good judgement (it brings its own blank).
inline constexpr const char* kOKIcon = "\xF0\x9F\x97\xB8 ";
// The warning icon (no blank of its own).
inline constexpr const char* kWarningIcon = "\xE2\x9A\xA0\xEF\xB8\x8F";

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
VersionParams NewVersionParams();

// The eight lines of the version report.
std::string RenderVersion(const VersionParams& p);

}  // namespace qvex::tmpl
