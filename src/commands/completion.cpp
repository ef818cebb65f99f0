// Shell completion and the manual page, both drawn from the command tree: the completion command
// prints a shell's script, the scripts call the hidden __complete back on every Tab, and the build
// writes the manual page with the hidden __manpage. None of them runs the start-up: they must be
// instant and leave nothing behind (no ~/.qvex, no run log entry, no AWS or Kubernetes access).
#include "cli/completion.h"

#include <fmt/format.h>

#include "base/io.h"
#include "base/strings.h"
#include "commands/commands.h"

namespace qvex::commands {

namespace {

base::Result<void> runCompletion(const base::Context&, Invocation&, cli::Command&,
                                 const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return base::Error(
        fmt::format("completion takes the name of one shell (bash, zsh or fish), got {} arguments",
                    args.size()));
  }
  auto script = cli::completionScript(args[0], kProgramName);
  if (!script) return script.error();
  if (auto r = base::writeAll(1, *script); !r) {
    return base::wrap("failed to write the completion script", r.error());
  }
  return {};
}

base::Result<void> runComplete(const base::Context&, Invocation& inv, cli::Command&,
                               const std::vector<std::string>& words) {
  // A tree of its own: the words are read against it, binding the options they give into inv,
  // where value completions (AWS profiles of the files named) find them.
  cli::Command root = newRootCmd(inv).root;
  cli::Completions c = cli::Complete(root, words);
  (void)base::writeAll(1, cli::formatCompletions(c));
  return {};
}

base::Result<void> runManPage(const base::Context&, Invocation& inv, cli::Command&,
                              const std::vector<std::string>&) {
  cli::Command root = newRootCmd(inv).root;
  cli::ManPageInfo info;
  info.version = inv.build.version;
  info.homeDir = inv.homeDir;
  info.description = {
      root.name +
          " installs the Q-Vex platform into an AWS account and wires it into an Amazon "
          "EKS cluster. An operator runs it on a Linux workstation that has AWS "
          "credentials, a kubeconfig and the terraform executable on the PATH.",
      "An installation into an existing cluster runs apply-iam, precheck, apply, eksconfig and "
      "post-install, one after the other; create-standalone builds a new VPC and EKS cluster "
      "instead, and destroy removes the installation.",
  };
  info.sections = {
      {"FILES",
       {{"~/.qvex",
         "The configuration root: one directory per cluster name, with a Terraform working "
         "directory per module."},
        {"~/.qvex/qvex-setup.log",
         "The run log of all runs: JSON log entries and everything the commands printed."},
        {"~/.kube/config", "The kubeconfig used unless --kubeconfig names another."},
        {"~/.aws/config, ~/.aws/credentials",
         "The AWS shared config and credentials files, unless AWS_CONFIG_FILE, "
         "AWS_SHARED_CREDENTIALS_FILE or --aws-shared-config-files and "
         "--aws-shared-credential-files name others."}}},
      {"SHELL COMPLETION",
       {{"", root.name + " completion bash|zsh|fish prints the completion script of a shell; the "
                         "package installs all three where the shells find them."}}},
  };
  if (auto r = base::writeAll(1, cli::ManPage(root, info)); !r) {
    return base::wrap("failed to write the manual page", r.error());
  }
  return {};
}

}  // namespace

CommandEntry newCompletionCmd(Invocation& inv) {
  cli::Command c;
  c.name = "completion";
  c.shortHelp = "completion prints a shell completion script for bash, zsh or fish.";
  c.longHelp =
      "completion prints a shell completion script for bash, zsh or fish.\n\n"
      "The script completes the commands, their flags and, where they are known, the values of "
      "flags:\nenvironments, AWS profiles of the shared AWS files, cluster names under ~/.qvex "
      "and file paths.\nThe Debian package installs the scripts where the shells load them by "
      "themselves.";
  c.example =
      "  # bash: load completion into the current shell\n"
      "  source <(qvex-setup completion bash)\n"
      "\n"
      "  # bash: load it in every new shell (needs the bash-completion package)\n"
      "  qvex-setup completion bash > ~/.local/share/bash-completion/completions/qvex-setup\n"
      "\n"
      "  # zsh: into a directory of $fpath (compinit must run in ~/.zshrc), then open a new shell\n"
      "  qvex-setup completion zsh > \"${fpath[1]}/_qvex-setup\"\n"
      "\n"
      "  # fish\n"
      "  qvex-setup completion fish > ~/.config/fish/completions/qvex-setup.fish";
  c.argsUsage = "bash|zsh|fish";
  c.argCompletion = cli::CompleteValues({"bash", "zsh", "fish"});
  c.run = app::bindInvocation(inv, runCompletion);
  return {std::move(c), Startup{.run = false}};
}

CommandEntry newCompleteCmd(Invocation& inv) {
  cli::Command c;
  c.name = "__complete";
  c.shortHelp = "__complete prints the completion candidates of the words given.";
  c.hidden = true;
  c.rawArgs = true;
  c.run = app::bindInvocation(inv, runComplete);
  return {std::move(c), Startup{.run = false}};
}

CommandEntry newManPageCmd(Invocation& inv) {
  cli::Command c;
  c.name = "__manpage";
  c.shortHelp = "__manpage prints the manual page of qvex-setup.";
  c.hidden = true;
  c.run = app::bindInvocation(inv, runManPage);
  return {std::move(c), Startup{.run = false}};
}

}  // namespace qvex::commands
