// The four module files as the commands write them.
#include "cmd/module_files.h"

#include <vector>

#include "product/cluster_names.h"
#include "render/icons.h"
#include "render/module_file.h"
#include "render/module_source.h"
#include "terraform/outputs.h"

namespace qvex::cmd {

namespace {

std::string moduleFilePath(const std::string& dir) {
  return dir + "/" + std::string(render::kModuleFileName);
}

}  // namespace

base::Result<void> validatePrecheckArgs(const Options& opts) {
  std::vector<base::Error> violations;
  if (opts.mgmtServer.sshKeyPairName.empty()) {
    violations.emplace_back(std::string(render::kWarningIcon) +
                            " failed to generate the Q-Vex Terraform module configuration. SSH key "
                            "name is required. Please provide a valid SSH key name with the "
                            "--ssh-key-pair-name flag.");
  }
  if (violations.empty()) return {};
  return base::wrap("failed to validate precheck args", base::join(std::move(violations)));
}

base::Result<void> validateStandaloneArgs(const Options& opts) {
  std::vector<base::Error> violations;
  if (opts.standalone.vpcCIDR.empty()) {
    violations.emplace_back(std::string(render::kWarningIcon) + " vpc-cidr is required");
  }
  if (opts.mgmtServer.sshKeyPairName.empty()) {
    violations.emplace_back(std::string(render::kWarningIcon) + " ssh-key-pair-name is required");
  }
  if (violations.empty()) return {};
  return base::join(std::move(violations));
}

std::string moduleSource(const Invocation& inv, render::Module module) {
  return render::ModuleSource(module, inv.opts.tf.moduleSrcDir, inv.build.version,
                              inv.build.downloadURLs.of(module));
}

base::Result<bool> writeQVEXModuleFile(const Invocation& inv,
                                       const render::QVEXModuleParams& params) {
  return render::WriteModuleFile(
      render::Module::kQVEX, {.path = moduleFilePath(inv.paths.qvexModuleConfigDir),
                              .overrideExisting = inv.opts.tf.overrideExistingParams,
                              .check = [&]() -> base::Result<void> {
                                // The same prefix twice in the final message ("failed to validate
                                // precheck args: failed to validate precheck args: ..."): operators
                                // and their scripts know it that way.
                                if (auto r = validatePrecheckArgs(inv.opts); !r) {
                                  return base::wrap("failed to validate precheck args", r.error());
                                }
                                return {};
                              },
                              .render = [&] { return render::RenderQVEXModule(params); }});
}

base::Result<bool> writeIAMModuleFile(const Invocation& inv, const std::string& eksClusterName,
                                      const std::string& region) {
  render::IAMModuleParams params{moduleSource(inv, render::Module::kIAM), eksClusterName, region};
  return render::WriteModuleFile(render::Module::kIAM,
                                 {.path = moduleFilePath(inv.paths.iamModuleConfigDir),
                                  .overrideExisting = inv.opts.tf.overrideExistingParams,
                                  .check = nullptr,
                                  .render = [&] { return render::RenderIAMModule(params); }});
}

base::Result<bool> writeInfraModuleFile(const Invocation& inv, const std::string& region) {
  const Options& o = inv.opts;
  render::InfraModuleParams params{moduleSource(inv, render::Module::kInfraEKS),
                                   o.standalone.clusterName, region, o.standalone.vpcCIDR};
  return render::WriteModuleFile(
      render::Module::kInfraEKS,
      {.path = moduleFilePath(inv.paths.infraModuleConfigDir),
       .overrideExisting = o.tf.overrideExistingParams,
       .check = [&]() -> base::Result<void> {
         if (auto r = validateStandaloneArgs(o); !r) {
           return base::wrap("failed to validate standalone flow's arguments", r.error());
         }
         if (o.tf.environment != product::kK8sEnvironment) {
           return base::Error("unsupported environment: " + o.tf.environment);
         }
         return {};
       },
       .render = [&] { return render::RenderInfraModule(params); }});
}

base::Result<bool> writeQKarpenterModuleFile(const Invocation& inv,
                                             const terraform::Outputs& qvexOutputs) {
  render::QKarpenterModuleParams params{moduleSource(inv, render::Module::kQKarpenter),
                                        inv.opts.standalone.clusterName, "", ""};
  return render::WriteModuleFile(
      render::Module::kQKarpenter,
      {.path = moduleFilePath(inv.paths.qkarpenterModuleConfigDir),
       .overrideExisting = inv.opts.tf.overrideExistingParams,
       .check = [&]() -> base::Result<void> {
         const std::string* ip =
             terraform::StringOutput(qvexOutputs, "qvex_mgmt_server_private_ip");
         if (!ip) {
           return base::Error(
               "failed to perform eksconfig. Missing 'qvex_mgmt_server_private_ip' output from "
               "Q-Vex Terraform module.");
         }
         const std::string* env = terraform::StringOutput(qvexOutputs, "environment");
         if (!env) {
           return base::Error(
               "failed to perform eksconfig. Missing 'environment' output from Q-Vex Terraform "
               "module.");
         }
         params.QVEXManagementServerPrivateIP = *ip;
         params.Environment = *env;
         return {};
       },
       .render = [&] { return render::RenderQKarpenterModule(params); }});
}

}  // namespace qvex::cmd
