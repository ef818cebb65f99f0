// Per-cluster working directories and flow detection.
#include "install/cluster_dirs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "terraform/outputs.h"

namespace qvex::install {

namespace {

// Why value cannot stand in a directory name: a separator would lead out of the directory meant,
// and a control character (a line break, an escape) could forge lines of the run log or of the
// terminal when the name is printed. whole: value is the entire name, so "", "." and ".." are
// refused too. nullptr when it can.
const char* directoryNameFault(std::string_view value, bool whole) {
  if (whole && value.empty()) return "it must not be empty";
  if (whole && (value == "." || value == "..")) return "it must not be \".\" or \"..\"";
  if (whole && value == kRunFilesDirName) return "it is the name of the program's own directory";
  if (value.find('/') != std::string_view::npos) return "it must not contain \"/\"";
  if (value.find('\0') != std::string_view::npos) return "it must not contain a NUL byte";
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return "it must not contain control characters";
  }
  return nullptr;
}

}  // namespace

base::Result<void> validateClusterName(const std::string& name, const std::string& configRoot) {
  const char* reason = directoryNameFault(name, true);
  if (!reason) return {};
  return base::Error(fmt::format(
      "invalid cluster name {}: {}; the name is also the name of the cluster's directory under {}",
      base::quote(name), reason, base::quote(configRoot)));
}

base::Result<void> validateEnvironment(const std::string& environment,
                                       const std::string& configRoot) {
  const char* reason = directoryNameFault(environment, false);
  if (!reason) return {};
  return base::Error(fmt::format(
      "invalid environment {}: {}; the value is also part of the name of the infra-eks module's "
      "directory under {}",
      base::quote(environment), reason, base::quote(configRoot)));
}

std::vector<std::string> existingClusterNames(const std::string& configRoot) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(configRoot, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code dirEc;
    if (it->is_directory(dirEc) && !directoryNameFault(name, true)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

ClusterPaths initConfigs(const std::string& configRoot, const std::string& clusterName,
                         const std::string& environment) {
  ClusterPaths p;
  p.configDir = configRoot + "/" + clusterName;
  auto dir = [&](std::string_view module) {
    return fmt::format("{}/{}{}", p.configDir, module, kModuleDirSuffix);
  };
  p.qvexModuleConfigDir = dir(kQVEXModule);
  p.iamModuleConfigDir = dir(kIAMModule);
  p.qkarpenterModuleConfigDir = dir(kQKarpenterModule);
  p.infraModuleConfigDir = dir(std::string(kInfraModulePrefix) + environment);
  return p;
}

base::Result<void> initTerraformModules(const ClusterPaths& paths, bool enableInfra) {
  std::vector<std::string> dirs = {paths.qvexModuleConfigDir, paths.iamModuleConfigDir,
                                   paths.qkarpenterModuleConfigDir};
  if (enableInfra) dirs.push_back(paths.infraModuleConfigDir);
  for (const auto& dir : dirs) {
    if (auto r = base::makeDirs(dir, 0750); !r) {
      return base::embed("failed to create directory " + base::quote(dir), r.error());
    }
  }
  return {};
}

base::Result<terraform::Outputs> readQVEXModuleOutputs(const base::Context& ctx,
                                                       const terraform::Client& terraform,
                                                       const ClusterPaths& paths) {
  const std::string& dir = paths.qvexModuleConfigDir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::embed("failed to read directory " + base::quote(dir),
                       base::pathError("stat", dir, errno));
  }
  auto outputs = terraform::moduleOutputs(ctx, terraform, dir);
  if (!outputs) {
    return outputs.error();
  }
  return outputs;
}

bool determineStandaloneFlowFlag(const base::Context& ctx, const terraform::Client& terraform,
                                 const ClusterPaths& paths, const base::Logger& logger) {
  const std::string& qvexModuleConfigDir = paths.qvexModuleConfigDir;
  struct stat st {};
  if (::stat(qvexModuleConfigDir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      logger.debug()
          .field("directory", qvexModuleConfigDir)
          .msg("directory not found, i.e., flow undetermined");
    } else {
      logger.warn()
          .err(base::pathError("stat", qvexModuleConfigDir, errno))
          .field("directory", qvexModuleConfigDir)
          .msg("failed to read details of directory");
    }
    return false;
  }
  auto outputs = terraform::Output(ctx, terraform, qvexModuleConfigDir);
  if (!outputs) {
    logger.warn()
        .err(outputs.error())
        .field("module-directory", qvexModuleConfigDir)
        .msg("failed to read details of directory");
    return false;
  }
  auto it = outputs->find("is_standalone_flow");
  if (it == outputs->end()) {
    logger.debug()
        .field("field", "is_standalone_flow")
        .msg("missing field in Q-Vex Terraform module's outputs");
    return false;
  }
  const auto& value = it->second.Value;
  if (!value.is_boolean()) {
    // The module declares a boolean; anything else means a module of another make or a broken
    // state, and the safe reading is the existing-cluster flow, said out loud.
    logger.warn()
        .field("module-directory", qvexModuleConfigDir)
        .field("standalone-flow", value)
        .msg("output is_standalone_flow is not a boolean, assuming the existing-cluster flow");
    return false;
  }
  logger.info()
      .field("module-directory", qvexModuleConfigDir)
      .field("standalone-flow", value.get<bool>())
      .msg("Flow determined");
  return value.get<bool>();
}

}  // namespace qvex::install
