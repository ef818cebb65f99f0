// The status command: one read-only look at a cluster's installation, with an exit status that
// scripts can trust.
#include "install/status.h"

#include <fmt/format.h>

#include <mutex>

#include "app/flagsets.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"

namespace qvex::commands {

namespace {

// Collects the installation's state, then the cluster wiring, then works out the exit status from
// both and renders everything as text or as one JSON document. The findings travel in a single
// StatusParams value that each step adds to, so the order of the steps matters. The process exit
// status goes out through inv.exitStatus, because drift or missing wiring is a finding and not an
// error of the command. newStatusCmd declares the client optional, so the handler has to cope
// without one.
base::Result<void> statusHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                 const std::vector<std::string>&) {
  const app::StatusOptions& opts = inv.opts.status;
  // In JSON mode the progress line is left out, since it would come before the document and make
  // the output unparsable.
  if (!opts.json) {
    base::print(fmt::format("Reading the installation of cluster {}...\n",
                            base::quote(inv.opts.standalone.clusterName)));
  }
  // Both pointers are tested because the client is optional for this command. The block stands
  // before the wiring is read, so the once flag is already spent when the cluster is first used.
  if (opts.json && inv.kube && inv.kube->target && !inv.kube->target->warning.empty()) {
    // The document is all that standard output carries, and standard error reaches it too: the
    // kubeconfig's warning goes to the run log alone, in the place of the line a step prints.
    std::call_once(inv.kube->target->warned,
                   [&] { inv.logger.warn().msg("WARNING: " + inv.kube->target->warning); });
  }
  // The flow is determined directly, without the directory preparation that precheck, plan and
  // eksconfig go through, because status must not write anything.
  const bool standalone =
      install::determineStandaloneFlowFlag(ctx, inv.terraform, inv.paths, inv.logger);
  const std::string runsDir = inv.configRoot + "/" + install::kRunFilesDirName;
  // The option is phrased in the negative and the field in the positive, hence the negation:
  // without --no-drift, drift is true and the plans are made.
  const install::StatusSources sources{.paths = inv.paths,
                                       .terraform = inv.terraform,
                                       .version = inv.build.version,
                                       .runsDir = runsDir,
                                       .drift = !opts.noDrift};
  render::StatusParams status =
      install::readInstallationStatus(ctx, sources, inv.installation->record.identity, standalone);
  // The reason why no client could be made goes along with the access, as a run without a client
  // still has to produce a report.
  status.Wiring = install::readClusterWiring(ctx, app::clusterAccess(inv), inv.kubeFailure);
  // This comes after the wiring is filled in, since missing wiring counts as degraded and gives 3.
  // It comes before rendering because the status value being rendered carries the code too.
  status.ExitStatus = install::statusExitCode(status);
  // Both formats are rendered from the same value, so they cannot disagree on the findings. The
  // text is complete before the first byte is written.
  if (auto r = base::writeStdout(opts.json ? render::renderStatusJSON(status)
                                           : render::renderStatus(status));
      !r) {
    return base::wrap("failed to write the status report", r.error());
  }
  // The code is handed over only once the report has been written. If writing fails, the error is
  // returned and inv.exitStatus stays as it was. A status of 2, 3 or 4 still returns success from
  // here.
  inv.exitStatus = status.ExitStatus;
  return {};
}

}  // namespace

// Builds the command with options that write into inv.opts.status, so inv has to outlive it.
CommandEntry newStatusCmd(Invocation& inv) {
  cli::Command c;
  c.name = "status";
  c.shortHelp = "status shows what is installed for a cluster, without changing anything.";
  c.longHelp =
      "status reads a cluster's Q-Vex installation and changes nothing in AWS, in the cluster or "
      "in its directories: whose installation it is (account, region, cluster), the flow, each "
      "module's state, outputs (sensitive ones masked) and module archive, the cluster wiring "
      "(the N-Surge roles' mappings, the CNI and CSI DaemonSets, the autoscaler), and, unless "
      "--no-drift, what changed outside Terraform and what an apply would change (plans that are "
      "saved privately, never carried out, and take no state lock). Exit status: 0 everything as "
      "installed, 2 drift or pending changes, 3 something degraded (a module that cannot be "
      "read, cluster wiring missing), 4 nothing installed for this cluster, 1 the command failed "
      "(with its Error: line).";
  c.example =
      "  # The installation beside an existing EKS cluster\n"
      "  qvex-setup status --cluster my-eks-cluster\n"
      "\n"
      "  # For a pipeline: one JSON document, no Terraform runs\n"
      "  qvex-setup status --cluster my-eks-cluster --json --no-drift";
  // Only the options that choose the module directories: status writes no configuration.
  app::FlagSets sets = app::parseFlagSets(inv);
  // The selection is the same as in newPlanCmd and goes by option name, so the remaining options
  // of both sets are not accepted.
  for (const app::FlagSet* set : {&sets.standaloneFlagSet, &sets.tfFlagSet}) {
    for (const cli::Option& opt : set->options) {
      if (opt.name == "cluster" || opt.name == "environment") c.addOption(opt);
    }
  }
  c.required = {"cluster"};
  c.addOption(cli::BoolOption("json", &inv.opts.status.json, false,
                              "Print one JSON document on standard output instead of the report."));
  c.addOption(cli::BoolOption("no-drift", &inv.opts.status.noDrift, false,
                              "Skip the Terraform plans that look for drift and pending changes."));
  c.run = app::bindInvocation(inv, statusHandler);
  // machineOutput is a pointer to the flag and not its value, because the command line has not
  // been parsed when this entry is built. Reading it later gives what the operator chose.
  return {std::move(c), Startup{.kubeClient = true,
                                .kubeClientOptional = true,
                                .readsClusterOnly = true,
                                .writesNothing = true,
                                .machineOutput = &inv.opts.status.json}};
}

}  // namespace qvex::commands
