// The version report.
#include "render/version.h"

#include "render/icons.h"

namespace qvex::render {

namespace {

// Preprocessor branches fix the compiler, system and processor names at build time;
// newVersionParams copies them into a record and renderVersion prints it. Clang is tested first
// because it also defines __GNUC__.
constexpr const char* kToolchain =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    "gcc " __VERSION__;
#else
    "unknown";
#endif

// Platform names as release archives spell them ("amd64", "arm64"), which is how operators know
// them.
constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
        "arm";
#else
        "unknown";
#endif

constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#else
    "unknown";
#endif

}  // namespace

// The program version and the four download URLs stay empty here; the caller fills them in before
// rendering.
VersionParams newVersionParams() {
  VersionParams p;
  p.ToolchainVersion = kToolchain;
  p.OS = kOS;
  p.Arch = kArch;
  p.Icon = kOKIcon;
  return p;
}

std::string renderVersion(const VersionParams& p) {
  std::string out;
  out += "Version: " + p.QvexSetupVersion + "\n";
  out += "Toolchain: " + p.ToolchainVersion + "\n";
  out += "Platform: " + p.OS + "/" + p.Arch + "\n";
  out += "Q-Vex Terraform modules:\n";
  // Pointers avoid copying the strings. An empty URL still gets its line, so the report stays at
  // four fixed lines plus four.
  for (const std::string* url : {&p.DownloadURLQVEXModule, &p.DownloadURLIAMModule,
                                 &p.DownloadURLQKarpenter, &p.DownloadURLInfraEKSModule}) {
    out += " " + p.Icon + " " + *url + "\n";
  }
  return out;
}

}  // namespace qvex::render
