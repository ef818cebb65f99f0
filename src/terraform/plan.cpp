// Plan, used only to tell whether a directory holds an installed module.
#include "terraform/runner.h"
#include "terraform/terraform.h"

namespace qvex::terraform {

base::Error classifyPlanFailure(const std::string& commandLine, const std::string& output,
                                const base::Error& err) {
  // Terraform's own wording is the only signal of why a plan failed.
  if (output.find("No configuration files") != std::string::npos) return ErrNoConfigFiles;
  if (output.find("Module not installed") != std::string::npos) return ErrModuleNotInstalled;
  return executeError(commandLine, output, err);
}

base::Result<std::string> PlanBufferOutput(const base::Context& ctx, const Client& client,
                                           const std::string& moduleDir) {
  const std::string& tf = client.tf;

  auto args = planArgs(moduleDir);
  std::string line = commandLine(tf, args);
  base::SpawnOptions o = spawnOptions(tf, std::move(args));
  o.stderrMode = base::OutputMode::MergeWithStdout;
  BufferedRun run = runBuffered(ctx, std::move(o));
  if (run.error) return classifyPlanFailure(line, run.output, *run.error);
  return std::move(run.output);
}

}  // namespace qvex::terraform
