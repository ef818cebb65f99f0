// The precheck command: assesses the target environment and configures the product module.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "app/flagsets.h"
#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"
#include "precheck/steps.h"

namespace qvex::commands {

namespace {

// Whether path, once links and "..", "." are resolved, is root or lies below it.
bool inside(const std::string& path, const std::string& root) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path r = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto [rootEnd, pathAt] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return rootEnd == r.end() || (std::next(rootEnd) == r.end() && rootEnd->empty());
}

// The JSON report is written at the very end: a path that cannot take it is refused before the
// assessment starts, not after minutes of lookups. The configuration root is the program's: a
// report there would replace a Terraform state, a record or the run log.
base::Result<void> checkReportPath(const std::string& path, const std::string& configRoot) {
  if (path.empty()) return {};
  if (inside(path, configRoot)) {
    return base::Error(fmt::format(
        "invalid --report-json {}: it lies in {}, which holds the installations' state; write "
        "the report elsewhere",
        base::quote(path), base::quote(configRoot)));
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error(fmt::format("invalid --report-json {}: {} is not a directory",
                                   base::quote(path), base::quote(dir)));
  }
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Error(
        fmt::format("invalid --report-json {}: it is a directory", base::quote(path)));
  }
  return {};
}

base::Result<void> precheckHandler(const base::Context& ctx, Invocation& inv, cli::Command&,
                                   const std::vector<std::string>&) {
  if (auto r = checkReportPath(inv.opts.precheck.reportJSON, inv.configRoot); !r) return r;
  base::print("Initializing Q-Vex configs, modules, etc...\n");
  auto flow = app::prepareClusterDirs(ctx, inv);
  if (!flow) return flow.error();
  if (auto r = precheck::runPrecheck(ctx, app::clusterAccess(inv), app::precheckSettings(inv),
                                     app::moduleFiles(inv), *flow);
      !r)
    return base::wrap("failed to run precheck", r.error());
  return {};
}

}  // namespace

CommandEntry newPrecheckCmd(Invocation& inv) {
  cli::Command c;
  c.name = "precheck";
  c.shortHelp =
      "precheck determines if the target environment meets the prerequisites for installing Q-Vex";
  c.longHelp =
      "precheck determines if the target environment meets the prerequisites for installing "
      "Q-Vex.\n\n"
      "It also checks that the Q-Vex IAM resources exist, and writes the generated Q-Vex "
      "Terraform module\nconfiguration that 'apply' then installs. Later runs leave an existing "
      "configuration untouched\nunless --override-existing-params is set.";
  c.example =
      "  # Check an existing standalone stack\n"
      "  qvex-setup precheck --cluster my-stack --region us-east-1\n"
      "\n"
      "  # Check an existing EKS cluster and name the EC2 key pair of the Management Server\n"
      "  # (missing Q-Vex IAM resources are installed by 'apply-iam')\n"
      "  qvex-setup precheck --cluster my-eks-cluster --region us-east-1 --ssh-key-pair-name "
      "my-key\n"
      "\n"
      "  # Use a custom Management Server AMI instead of the latest one\n"
      "  qvex-setup precheck --cluster my-eks-cluster --region us-east-1 --ssh-key-pair-name "
      "my-key \\\n"
      "    --mgmt-server-ami-id ami-0123456789abcdef0\n"
      "\n"
      "  # Use a remote NFS server (not available for a standalone stack)\n"
      "  qvex-setup precheck --cluster my-eks-cluster --region us-east-1 --ssh-key-pair-name "
      "my-key \\\n"
      "    --nfs-dns-name fs-0123456789abcdef0.efs.us-east-1.amazonaws.com \\\n"
      "    --nfs-security-group-id sg-0123456789abcdef0";
  app::FlagSets sets = app::parseFlagSets(inv);
  app::attachFlagSets(c,
                      {&sets.mgmtServerFlagSet, &sets.nsurgeFlagSet, &sets.standaloneFlagSet,
                       &sets.tfFlagSet, &sets.haFlagSet},
                      {"cluster", "region"});
  c.addOption(cli::StringOption("report-json", 0, &inv.opts.precheck.reportJSON, "",
                                "Also write the report as one JSON document to this file (replaced "
                                "atomically). Everything "
                                "printed stays as it is.")
                  .withCompletion(cli::CompleteFiles()));
  c.run = app::bindInvocation(inv, precheckHandler);
  return {std::move(c), Startup{.snapshotIDsCheck = true, .createsResources = true}};
}

}  // namespace qvex::commands
