// The N-Surge IAM installation that apply-iam and create-standalone share.
#include "install/iam.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "install/lookups.h"
#include "install/module_files.h"
#include "terraform/guard.h"
#include "terraform/terraform.h"

namespace qvex::install {

namespace {

constexpr int kIAMTrials = 5;

// Kind -> ARN of what a lookup found, for the debug records.
template <class Map, class ARNOf>
nlohmann::ordered_json arns(const Map& found, ARNOf arnOf) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [kind, value] : found) out[kind] = arnOf(value);
  return out;
}

}  // namespace

base::Result<aws::NSurgeIAM> applyNSurgeIAM(const base::Context& ctx, const ClusterAccess& cluster,
                                            const ModuleFiles& files,
                                            std::chrono::nanoseconds applyTimeout,
                                            const aws::Cluster& eks) {
  aws::NSurgeIAM held;
  for (int trial = 1; trial <= kIAMTrials; ++trial) {
    // An interrupt between trials ends the loop with the interrupt: reporting the held (possibly
    // incomplete) resources as installed would tell the operator a lie.
    if (auto err = ctx.err()) return *err;

    auto found = getNSurgeIAM(ctx, lookupScope(cluster), eks);
    if (!found) {
      held = {};
      cluster.logger.debug().err(found.error()).msg("Failed to fetch nsurge's IAM resources");
      if (trial == kIAMTrials) {
        return base::wrap("failed to fetch nsurge's IAM resources", found.error());
      }
      continue;
    }
    held = std::move(*found);
    if (held.roles.size() == 2 && held.instanceProfiles.size() == 2) continue;

    cluster.logger.debug()
        .field("roles", arns(held.roles,
                             [](const aws::GetRoleOutput& r) {
                               return r.Role ? r.Role->Arn : std::string();
                             }))
        .field("instance-profiles", arns(held.instanceProfiles,
                                         [](const aws::GetInstanceProfileOutput& p) {
                                           return p.InstanceProfile ? p.InstanceProfile->Arn
                                                                    : std::string();
                                         }))
        .msg("Size of nsurge IAM roles or instance profiles are less than 2");
    base::print(fmt::format("Installing Q-Vex IAM resources (trial {})...\n", trial));
    auto output = installNSurgeIAM(ctx, cluster.aws, cluster.terraform, files, applyTimeout, eks);
    if (!output) {
      // A state Terraform could not write back, or one another run holds, is not a failure the
      // next trial can mend: its lookup would find the roles this trial created and report
      // success while the only record of them sits in errored.tfstate (or the lock stays).
      // Nor is a plan the guard refused: the next trial would plan the same.
      if (trial == kIAMTrials || base::errors::as<terraform::StateNotSaved>(output.error()) ||
          base::errors::as<terraform::StateLocked>(output.error()) ||
          base::errors::as<terraform::ReplacementRefused>(output.error())) {
        return base::wrap("failed to install nsurge's IAM resources", output.error());
      }
      continue;
    }
    // Only the last trial's output is shown: earlier ones are checked by the next lookup.
    if (trial == kIAMTrials) {
      if (auto r = base::writeAll(1, *output); !r) {
        return base::wrap("failed to copy the output to stdout", r.error());
      }
    }
  }
  return held;
}

base::Result<std::string> installNSurgeIAM(const base::Context& ctx, const aws::Client& session,
                                           const terraform::Client& terraform,
                                           const ModuleFiles& files,
                                           std::chrono::nanoseconds applyTimeout,
                                           const aws::Cluster& eks) {
  if (auto r = writeIAMModuleFile(ctx, files, eks.Name, session.Region); !r) return r.error();
  const std::string& dir = files.dirs.iamModuleConfigDir;
  base::ScopedTimeout deadline(ctx, applyTimeout);
  auto output = terraform::ApplyBufferOutput(deadline.ctx(), terraform, dir);
  if (!output) {
    // Kept text, see docs/kept-texts.md.
    return base::wrap("failed to apply Terraform module " + base::quote(dir), output.error());
  }
  return output;
}

}  // namespace qvex::install
