// The four module files as the commands write them.
#include "cmd/module_files.h"

#include <vector>

#include "cmd/state.h"
#include "template/icons.h"
#include "template/module_file.h"
#include "template/module_source.h"

namespace qvex::cmd {

namespace {

std::string moduleFilePath(const std::string& dir) {
  return dir + "/" + std::string(tmpl::kModuleFileName);
}

const std::string& downloadURL(tmpl::Module module) {
  switch (module) {
    case tmpl::Module::kQVEX: return qvexModuleDownloadURL;
    case tmpl::Module::kIAM: return iamModuleDownloadURL;
    case tmpl::Module::kInfraEKS: return infraEKSModuleDownloadURL;
    case tmpl::Module::kQKarpenter: break;
  }
  return qkarpenterModuleDownloadURL;
}

// The text of a string output; outputs of another type count as missing.
const std::string* stringOutput(const terraform::Outputs& outputs, const std::string& name) {
  auto it = outputs.find(name);
  if (it == outputs.end() || !it->second.Value.is_string()) return nullptr;
  return it->second.Value.get_ptr<const std::string*>();
}

}  // namespace

base::Result<void> validatePrecheckArgs() {
  std::vector<base::Error> violations;
  if (sshKeyPairName.empty()) {
    violations.emplace_back(std::string(tmpl::kWarningIcon) +
                            " failed to generate the Q-Vex Terraform module configuration. SSH key "
                            "name is required. Please provide a valid SSH key name with the "
                            "--ssh-key-pair-name flag.");
  }
  if (violations.empty()) return {};
  return base::wrap("failed to validate precheck args", base::join(std::move(violations)));
}

base::Result<void> validateStandaloneArgs() {
  std::vector<base::Error> violations;
  if (vpcCIDR.empty()) violations.emplace_back(std::string(tmpl::kWarningIcon) + " vpc-cidr is required");
  if (sshKeyPairName.empty()) {
    violations.emplace_back(std::string(tmpl::kWarningIcon) + " ssh-key-pair-name is required");
  }
  if (violations.empty()) return {};
  return base::join(std::move(violations));
}

std::string moduleSource(tmpl::Module module) {
  return tmpl::ModuleSource(module, moduleSrcDir, version, downloadURL(module));
}

base::Result<bool> writeQVEXModuleFile(const tmpl::QVEXModuleParams& params) {
  return tmpl::WriteModuleFile(
      tmpl::Module::kQVEX,
      {.path = moduleFilePath(qvexModuleConfigDir),
       .overrideExisting = overrideExistingParams,
       .check = []() -> base::Result<void> {
         if (auto r = validatePrecheckArgs(); !r) {
           return base::wrap("failed to validate precheck args", r.error());
         }
         return {};
       },
       .render = [&] { return tmpl::RenderQVEXModule(params); }});
}

base::Result<bool> writeIAMModuleFile(const std::string& eksClusterName, const std::string& region) {
  tmpl::IAMModuleParams params{moduleSource(tmpl::Module::kIAM), eksClusterName, region};
  return tmpl::WriteModuleFile(tmpl::Module::kIAM,
                               {.path = moduleFilePath(iamModuleConfigDir),
                                .overrideExisting = overrideExistingParams,
                                .check = nullptr,
                                .render = [&] { return tmpl::RenderIAMModule(params); }});
}

base::Result<bool> writeInfraModuleFile(const std::string& region) {
  tmpl::InfraModuleParams params{moduleSource(tmpl::Module::kInfraEKS), clusterName, region, vpcCIDR};
  return tmpl::WriteModuleFile(
      tmpl::Module::kInfraEKS,
      {.path = moduleFilePath(infraModuleConfigDir),
       .overrideExisting = overrideExistingParams,
       .check = []() -> base::Result<void> {
         if (auto r = validateStandaloneArgs(); !r) {
           return base::wrap("failed to validate standalone flow's arguments", r.error());
         }
         if (environment != "k8s") return base::Error("unsupported environment: " + environment);
         return {};
       },
       .render = [&] { return tmpl::RenderInfraModule(params); }});
}

base::Result<bool> writeQKarpenterModuleFile(const terraform::Outputs& qvexOutputs) {
  tmpl::QKarpenterModuleParams params{moduleSource(tmpl::Module::kQKarpenter), clusterName, "", ""};
  return tmpl::WriteModuleFile(
      tmpl::Module::kQKarpenter,
      {.path = moduleFilePath(qkarpenterModuleConfigDir),
       .overrideExisting = overrideExistingParams,
       .check = [&]() -> base::Result<void> {
         const std::string* ip = stringOutput(qvexOutputs, "qvex_mgmt_server_private_ip");
         if (!ip) {
           return base::Error(
               "failed to perform eksconfig. Missing 'qvex_mgmt_server_private_ip' output from "
               "Q-Vex Terraform module.");
         }
         const std::string* env = stringOutput(qvexOutputs, "environment");
         if (!env) {
           return base::Error(
               "failed to perform eksconfig. Missing 'environment' output from Q-Vex Terraform "
               "module.");
         }
         params.QVEXManagementServerPrivateIP = *ip;
         params.Environment = *env;
         return {};
       },
       .render = [&] { return tmpl::RenderQKarpenterModule(params); }});
}

}  // namespace qvex::cmd
