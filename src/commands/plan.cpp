// The plan command: what apply (or destroy) would change in one module, without changing it.
#include <fmt/format.h>

#include <filesystem>

#include "app/flagsets.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "install/kubeconfig_refresh.h"
#include "render/modules.h"
#include "terraform/terraform.h"

namespace qvex::commands {

namespace {

using PlannedModule = install::OperatorModule;

const PlannedModule* findModule(const std::string& name) {
  for (const PlannedModule& m : install::kOperatorModules) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Whether dir holds a Terraform configuration file of the module. Terraform itself would say so
// only after init, and then in words that do not tell the operator which command writes the file.
bool hasConfiguration(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // backend.tf only says where the state lives.
    if (name == render::kBackendFileName) continue;
    if (name.ends_with(".tf") || name.ends_with(".tf.json")) return true;
  }
  return false;
}

base::Result<void> planHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                               const std::vector<std::string>&) {
  const app::PlanOptions& opts = inv.opts.plan;
  const PlannedModule* module = findModule(opts.module);
  if (module == nullptr) {
    return base::Error(
        fmt::format("unsupported module {}: choose one of product, iam, autoscaler, infra-eks",
                    base::quote(opts.module)));
  }
  base::print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = app::prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();

  const std::string& dir = inv.paths.*(module->dir);
  if (!hasConfiguration(dir)) {
    return base::Error(fmt::format(
        "failed to run plan command: the {} module at {} has no Terraform configuration yet; {} "
        "writes it",
        module->name, base::quote(dir), module->writtenBy));
  }
  if (*flow) {
    base::print("Updating EKS token...\n");
    if (auto r = install::runUpdateKubeconfig(ctx, app::clusterAccess(inv).kubeconfigRefresh());
        !r) {
      return base::wrap("failed to run plan command",
                        base::embed("failed to update EKS token in kube config", r.error()));
    }
  }
  base::print(fmt::format("Planning {} of the {} module at {}...\n",
                          opts.destroy ? "the removal" : "the changes", module->name, dir));
  if (auto r = terraform::Plan(ctx, inv.terraform, dir, opts.destroy); !r) {
    return base::wrap(
        "failed to run plan command",
        base::wrap("failed to plan the Terraform module " + base::quote(dir), r.error()));
  }
  return {};
}

}  // namespace

CommandEntry newPlanCmd(Invocation& inv) {
  cli::Command c;
  c.name = "plan";
  c.shortHelp = "plan shows what apply or destroy would change in one Q-Vex Terraform module.";
  c.longHelp =
      "plan runs 'terraform plan' on one Q-Vex Terraform module of a cluster and prints what "
      "'apply' (or, with --destroy, 'destroy') would change. It changes nothing in AWS or in the "
      "cluster; like 'apply' it initialises the module's directory first. On a standalone stack "
      "it renews the EKS token in the kubeconfig before planning.";
  c.example =
      "  # What 'apply' would install after 'precheck' wrote the module configuration\n"
      "  qvex-setup plan --cluster my-eks-cluster\n"
      "\n"
      "  # What 'destroy' would remove from the IAM module\n"
      "  qvex-setup plan --cluster my-eks-cluster --module iam --destroy";
  // Only the options that choose the module directory: plan writes no configuration.
  app::FlagSets sets = app::parseFlagSets(inv);
  for (const app::FlagSet* set : {&sets.standaloneFlagSet, &sets.tfFlagSet}) {
    for (const cli::Option& opt : set->options) {
      if (opt.name == "cluster" || opt.name == "environment") c.addOption(opt);
    }
  }
  c.required = {"cluster"};
  std::vector<std::string> names;
  for (const PlannedModule& m : install::kOperatorModules) names.push_back(m.name);
  c.addOption(cli::StringOption("module", 0, &inv.opts.plan.module, "product",
                                "The module to plan: product, iam, autoscaler or infra-eks.")
                  .withCompletion(cli::CompleteValues(std::move(names))));
  c.addOption(cli::BoolOption("destroy", &inv.opts.plan.destroy, false,
                              "Plan the removal of the module's resources instead."));
  c.run = app::bindInvocation(inv, planHandler);
  return {std::move(c), Startup{.kubeClient = false, .guardsApplies = true}};
}

}  // namespace qvex::commands
