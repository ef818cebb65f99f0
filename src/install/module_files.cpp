// The four module files as the commands write them.
#include "install/module_files.h"

#include <filesystem>
#include <vector>

#include "install/state_store.h"
#include "product/cluster_names.h"
#include "render/icons.h"
#include "render/module_file.h"
#include "render/module_source.h"
#include "terraform/outputs.h"

namespace qvex::install {

namespace {

std::string moduleFilePath(const std::string& dir) {
  return dir + "/" + std::string(render::kModuleFileName);
}

// A writer's result, after the file went into the store: a file left as it was goes too, since
// the store may not have it yet (an upload of a file as last synced sends nothing).
base::Result<bool> keepInStore(const base::Context& ctx, const ModuleFiles& files,
                               const std::string& dir, base::Result<bool> written) {
  if (!written || !files.store) return written;
  const std::string name = std::filesystem::path(dir).filename().string();
  if (auto r = uploadModuleFile(ctx, *files.store, files.clusterName, files.dirs.configDir, name);
      !r) {
    return r.error();
  }
  return written;
}

}  // namespace

base::Result<void> validatePrecheckArgs(std::string_view sshKeyPairName) {
  std::vector<base::Error> violations;
  if (sshKeyPairName.empty()) {
    violations.emplace_back(std::string(render::kWarningIcon) +
                            " failed to generate the Q-Vex Terraform module configuration. SSH key "
                            "name is required. Please provide a valid SSH key name with the "
                            "--ssh-key-pair-name flag.");
  }
  if (violations.empty()) return {};
  // Kept text, see docs/kept-texts.md.
  return base::wrap("failed to validate precheck args", base::join(std::move(violations)));
}

base::Result<void> validateStandaloneArgs(std::string_view vpcCIDR,
                                          std::string_view sshKeyPairName) {
  std::vector<base::Error> violations;
  if (vpcCIDR.empty()) {
    violations.emplace_back(std::string(render::kWarningIcon) + " vpc-cidr is required");
  }
  if (sshKeyPairName.empty()) {
    violations.emplace_back(std::string(render::kWarningIcon) + " ssh-key-pair-name is required");
  }
  if (violations.empty()) return {};
  return base::join(std::move(violations));
}

std::string moduleSource(const ModuleFiles& files, render::Module module) {
  return render::ModuleSource(module, files.moduleSrcDir, files.version,
                              files.downloadURLs.of(module));
}

base::Result<bool> writeQVEXModuleFile(const base::Context& ctx, const ModuleFiles& files,
                                       const render::QVEXModuleParams& params,
                                       std::string_view sshKeyPairName) {
  auto written = render::WriteModuleFile(
      render::Module::QVEX, {.path = moduleFilePath(files.dirs.qvexModuleConfigDir),
                             .overrideExisting = files.overrideExistingParams,
                             .check = [&]() -> base::Result<void> {
                               // Kept text, see docs/kept-texts.md.
                               if (auto r = validatePrecheckArgs(sshKeyPairName); !r) {
                                 return base::wrap("failed to validate precheck args", r.error());
                               }
                               return {};
                             },
                             .render = [&] { return render::renderQVEXModule(params); }});
  return keepInStore(ctx, files, files.dirs.qvexModuleConfigDir, std::move(written));
}

base::Result<bool> writeIAMModuleFile(const base::Context& ctx, const ModuleFiles& files,
                                      const std::string& eksClusterName,
                                      const std::string& region) {
  render::IAMModuleParams params{moduleSource(files, render::Module::IAM), eksClusterName, region};
  auto written = render::WriteModuleFile(
      render::Module::IAM, {.path = moduleFilePath(files.dirs.iamModuleConfigDir),
                            .overrideExisting = files.overrideExistingParams,
                            .check = nullptr,
                            .render = [&] { return render::renderIAMModule(params); }});
  return keepInStore(ctx, files, files.dirs.iamModuleConfigDir, std::move(written));
}

base::Result<bool> writeInfraModuleFile(const base::Context& ctx, const ModuleFiles& files,
                                        const StandaloneStack& stack) {
  render::InfraModuleParams params{moduleSource(files, render::Module::InfraEKS), files.clusterName,
                                   stack.region, stack.vpcCIDR};
  auto written = render::WriteModuleFile(
      render::Module::InfraEKS,
      {.path = moduleFilePath(files.dirs.infraModuleConfigDir),
       .overrideExisting = files.overrideExistingParams,
       .check = [&]() -> base::Result<void> {
         if (auto r = validateStandaloneArgs(stack.vpcCIDR, stack.sshKeyPairName); !r) {
           return base::wrap("failed to validate standalone flow's arguments", r.error());
         }
         if (stack.environment != product::kK8sEnvironment) {
           return base::Error("unsupported environment: " + stack.environment);
         }
         return {};
       },
       .render = [&] { return render::renderInfraModule(params); }});
  return keepInStore(ctx, files, files.dirs.infraModuleConfigDir, std::move(written));
}

base::Result<bool> writeQKarpenterModuleFile(const base::Context& ctx, const ModuleFiles& files,
                                             const terraform::Outputs& qvexOutputs) {
  render::QKarpenterModuleParams params{moduleSource(files, render::Module::QKarpenter),
                                        files.clusterName, "", ""};
  auto written = render::WriteModuleFile(
      render::Module::QKarpenter,
      {.path = moduleFilePath(files.dirs.qkarpenterModuleConfigDir),
       .overrideExisting = files.overrideExistingParams,
       .check = [&]() -> base::Result<void> {
         const std::string* ip =
             terraform::stringOutput(qvexOutputs, "qvex_mgmt_server_private_ip");
         if (!ip) {
           return base::Error(
               "failed to perform eksconfig. Missing 'qvex_mgmt_server_private_ip' output from "
               "Q-Vex Terraform module.");
         }
         const std::string* env = terraform::stringOutput(qvexOutputs, "environment");
         if (!env) {
           return base::Error(
               "failed to perform eksconfig. Missing 'environment' output from Q-Vex Terraform "
               "module.");
         }
         params.QVEXManagementServerPrivateIP = *ip;
         params.Environment = *env;
         return {};
       },
       .render = [&] { return render::renderQKarpenterModule(params); }});
  return keepInStore(ctx, files, files.dirs.qkarpenterModuleConfigDir, std::move(written));
}

}  // namespace qvex::install
