// The installation's status, read from its module directories and through Terraform.
#include "install/status.h"

#include <filesystem>

#include "base/files.h"
#include "render/module_file.h"
#include "render/module_source.h"
#include "terraform/outputs.h"
#include "terraform/state.h"

namespace qvex::install {

std::string moduleFileArchive(std::string_view mainTF) {
  std::size_t pos = 0;
  while (pos < mainTF.size()) {
    std::size_t end = mainTF.find('\n', pos);
    if (end == std::string_view::npos) end = mainTF.size();
    std::string_view line = mainTF.substr(pos, end - pos);
    pos = end + 1;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with("source")) continue;
    line.remove_prefix(6);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with("=")) continue;
    std::size_t open = line.find('"');
    std::size_t close = line.rfind('"');
    if (open == std::string_view::npos || close <= open) continue;
    std::string_view source = line.substr(open + 1, close - open - 1);
    return std::string(source.substr(source.rfind('/') + 1));
  }
  return {};
}

namespace {

std::vector<render::StatusChange> statusChanges(
    const std::vector<terraform::ResourceChange>& changes) {
  std::vector<render::StatusChange> out;
  for (const terraform::ResourceChange& c : changes) out.push_back({c.address, c.action});
  return out;
}

render::ModuleStatus readModule(const base::Context& ctx, const StatusSources& sources,
                                const OperatorModule& module) {
  render::ModuleStatus m;
  m.Name = module.name;
  m.Directory = sources.paths.*(module.dir);
  m.BuildArchive = render::ModuleArchiveName(module.module, sources.version);
  const std::string mainTF = m.Directory + "/" + std::string(render::kModuleFileName);
  if (!base::pathExists(mainTF).value_or(false)) return m;
  m.Present = true;
  auto text = base::readFile(mainTF);
  if (!text) {
    m.Problem = text.error().message();
    return m;
  }
  m.Archive = moduleFileArchive(*text);
  m.Resources = terraform::StateResourceInstances(m.Directory);
  auto outputs = terraform::Output(ctx, sources.terraform, m.Directory);
  if (!outputs) {
    m.Problem = "failed to read its outputs: " + outputs.error().message();
    return m;
  }
  for (const auto& [name, value] : *outputs) {
    // Sensitive ones (the console password) never with their value.
    m.Outputs.push_back(
        {name, value.Sensitive ? "" : terraform::formatValue(value.Value), value.Sensitive});
  }
  if (!sources.drift || m.Resources == 0) return m;
  auto drift = terraform::ReadDrift(ctx, sources.terraform, m.Directory, sources.runsDir);
  if (!drift) {
    m.Problem = "failed to plan it: " + drift.error().message();
    return m;
  }
  m.DriftChecked = true;
  m.Drifted = statusChanges(drift->drifted);
  m.Pending = statusChanges(drift->pending);
  return m;
}

}  // namespace

render::StatusParams readInstallationStatus(const base::Context& ctx, const StatusSources& sources,
                                            const InstallationIdentity& identity, bool standalone) {
  render::StatusParams status;
  status.Account = identity.account;
  status.Region = identity.region;
  status.Cluster = identity.cluster;
  status.Standalone = standalone;
  for (const OperatorModule& module : kOperatorModules) {
    // Only a standalone stack has an infra-eks module.
    if (module.module == render::Module::InfraEKS && !standalone) continue;
    status.Modules.push_back(readModule(ctx, sources, module));
  }
  status.ExitStatus = statusExitCode(status);
  return status;
}

int statusExitCode(const render::StatusParams& status) {
  bool installed = false, degraded = false, drifted = false;
  for (const render::ModuleStatus& m : status.Modules) {
    installed = installed || m.Resources > 0;
    degraded = degraded || !m.Problem.empty();
    drifted = drifted || !m.Drifted.empty() || !m.Pending.empty();
  }
  if (!installed) return 4;
  if (degraded) return 3;
  if (drifted) return 2;
  return 0;
}

}  // namespace qvex::install
