// Shell completion and the manual page, both drawn from the command tree: the completion command
// prints a shell's script, the scripts call the hidden __complete back on every Tab, and the build
// writes the manual page with the hidden __manpage. None of them runs the start-up: they must be
// instant and leave nothing behind (no ~/.qvex, no run log entry, no AWS or Kubernetes access).
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/io.h"
#include "base/strings.h"
#include "cmd/commands.h"

namespace qvex::cmd {

namespace {

// The scripts are thin: every candidate comes from "PROG __complete WORDS...", which prints one
// per line ("value", or "value<TAB>description") and last a line telling the shell what else to
// offer: ":files", ":dirs" or ":nofiles". PROG and FUNC are filled in from the root's name.

constexpr std::string_view kBashScript = R"SH(# bash completion for PROG
#
# Load it into the current shell with
#   source <(PROG completion bash)
# or install it as /usr/share/bash-completion/completions/PROG (or for one user as
# ~/.local/share/bash-completion/completions/PROG), which bash-completion loads on first use.

# A word as the command will receive it: quotes removed, backslash escapes resolved. Sets REPLY,
# and __FUNC_open to the quote the word leaves open ("" when none), as the word being typed may.
__FUNC_dequote() {
    local w=$1 c q="" i
    REPLY=""
    for ((i = 0; i < ${#w}; i++)); do
        c=${w:i:1}
        if [[ $q == "'" ]]; then
            if [[ $c == "'" ]]; then q=""; else REPLY+=$c; fi
        elif [[ $q == '"' ]]; then
            if [[ $c == '"' ]]; then
                q=""
            elif [[ $c == '\' && -n ${w:i+1:1} && '$`"\' == *"${w:i+1:1}"* ]]; then
                REPLY+=${w:i+1:1}
                ((i++))
            else
                REPLY+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            q=$c
        elif [[ $c == '\' ]]; then
            ((i++))
            REPLY+=${w:i:1}
        else
            REPLY+=$c
        fi
    done
    __FUNC_open=$q
}

# A candidate as bash's own file completion would insert it: escaped with backslashes, or, in a
# quote the word left open, only what that quote cannot hold as it is. Sets REPLY.
__FUNC_quote() {
    local s=$1
    case $__FUNC_open in
    "'") REPLY=${s//"'"/"'\''"} ;;
    '"')
        s=${s//'\'/'\\'}
        s=${s//'"'/'\"'}
        s=${s//'$'/'\$'}
        REPLY=${s//'`'/'\`'}
        ;;
    *) printf -v REPLY '%q' "$s" ;;
    esac
}

_FUNC() {
    local -a words=() lines=()
    local i w glue=0 out directive cur value strip="" keep="" kind REPLY __FUNC_open=""
    # bash splits "--opt=value" at "=" (one of its word breaks): join it again.
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == "=" && ${#words[@]} -gt 0 && ${words[-1]} == --* && ${words[-1]} != *=* ]]; then
            words[-1]+="="
            glue=1
        elif ((glue)); then
            words[-1]+=$w
            glue=0
        else
            words+=("$w")
        fi
    done
    # The program gets the words as the command would: unquoted (the last one's open quote kept).
    for ((i = 0; i < ${#words[@]}; i++)); do
        __FUNC_dequote "${words[i]}"
        words[i]=$REPLY
    done
    out=$(PROG __complete "${words[@]}" 2>/dev/null) || return 0
    mapfile -t lines <<<"$out"
    directive=${lines[-1]}
    unset 'lines[-1]'
    cur=${words[-1]}
    value=$cur
    if [[ $cur == --*=* ]]; then
        value=${cur#*=}
        # With "=" a word break, bash replaces only what follows it; otherwise the whole word.
        if [[ $COMP_WORDBREAKS == *=* ]]; then strip=${cur%%=*}=; else keep=${cur%%=*}=; fi
    fi
    COMPREPLY=()
    case $directive in
    :files | :dirs)
        kind=-f
        [[ $directive == :dirs ]] && kind=-d
        # bash quotes file names itself.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen "$kind" -- "$value")
        [[ -n $keep ]] && COMPREPLY=("${COMPREPLY[@]/#/$keep}")
        ;;
    *)
        for w in "${lines[@]}"; do
            w=${w%%$'\t'*}
            [[ -z $w ]] && continue
            w=${w#"$strip"}
            # An option's "--opt=" stays as it is; what follows is quoted.
            if [[ -n $keep && $w == "$keep"* ]]; then
                __FUNC_quote "${w#"$keep"}"
                COMPREPLY+=("$keep$REPLY")
            else
                __FUNC_quote "$w"
                COMPREPLY+=("$REPLY")
            fi
        done
        ;;
    esac
    return 0
}

complete -F _FUNC PROG
)SH";

constexpr std::string_view kZshScript = R"(#compdef PROG
# zsh completion for PROG
#
# Load it into the current shell (compinit must have run) with
#   source <(PROG completion zsh)
# or install it as _PROG in a directory of $fpath, e.g. /usr/share/zsh/vendor-completions/_PROG
# or for one user ~/.zfunc/_PROG with fpath=(~/.zfunc $fpath) before compinit in ~/.zshrc.

_PROG() {
  local -a lines candidates
  local out directive line value
  # The words as the command will get them; the one being typed is PREFIX, without the quote it
  # may have opened (compadd quotes what it inserts to fit that quote).
  out=$(PROG __complete "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  directive=${lines[-1]}
  lines=("${(@)lines[1,-2]}")
  case $directive in
    (:files|:dirs)
      [[ $PREFIX == --*=* ]] && compset -P 1 '*='
      if [[ $directive == :dirs ]]; then _files -/; else _files; fi
      ;;
    (*)
      for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        # _describe reads "value:description" and takes backslashes as escapes: a backslash and
        # a colon in the value are escaped.
        value=${${line%%$'\t'*}//\\/\\\\}
        value=${value//:/\\:}
        if [[ $line == *$'\t'* ]]; then
          candidates+=("$value:${line#*$'\t'}")
        else
          candidates+=("$value")
        fi
      done
      (( ${#candidates} )) && _describe -t values PROG candidates
      ;;
  esac
}

# Autoloaded from $fpath the file is the function's body; sourced, it registers the function.
if [[ $funcstack[1] == _PROG ]]; then
  _PROG "$@"
else
  compdef _PROG PROG
fi
)";

constexpr std::string_view kFishScript = R"(# fish completion for PROG
#
# Load it into the current shell with
#   PROG completion fish | source
# or install it as ~/.config/fish/completions/PROG.fish (system-wide:
# /usr/share/fish/vendor_completions.d/PROG.fish).

function __FUNC_complete
    set -l words (commandline -opc)
    set -e words[1]
    # The word being typed as the command will get it (fish quotes what it inserts itself).
    set -l cur (commandline -ct | string unescape)
    set -l lines (PROG __complete $words "$cur" 2>/dev/null)
    or return
    set -l directive $lines[-1]
    set -e lines[-1]
    switch $directive
        case :files :dirs
            set -l prefix ''
            set -l value "$cur"
            if string match -qr -- '^--[^=]*=' "$cur"
                set prefix (string replace -r -- '=.*' '=' "$cur")
                set value (string replace -r -- '^[^=]*=' '' "$cur")
            end
            if test $directive = :dirs
                printf '%s\n' $prefix(__fish_complete_directories "$value")
            else
                printf '%s\n' $prefix(__fish_complete_path "$value")
            end
        case '*'
            printf '%s\n' $lines
    end
end

complete -c PROG -e
complete -c PROG -f -a '(__FUNC_complete)'
)";

struct Shell {
  std::string_view name;
  std::string_view script;
};
constexpr std::array<Shell, 3> kShells = {{
    {"bash", kBashScript},
    {"zsh", kZshScript},
    {"fish", kFishScript},
}};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The script for the program name: shell function names take it with "_" for "-".
std::string renderScript(std::string_view script, const std::string& prog) {
  std::string func = prog;
  std::replace(func.begin(), func.end(), '-', '_');
  return replaceAll(replaceAll(std::string(script), "FUNC", func), "PROG", prog);
}

base::Result<void> runCompletion(const base::Context&, Invocation& inv, cli::Command&,
                                 const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return base::Error(
        fmt::format("completion takes the name of one shell (bash, zsh or fish), got {} arguments",
                    args.size()));
  }
  auto shell = std::find_if(kShells.begin(), kShells.end(),
                            [&](const Shell& s) { return s.name == args[0]; });
  if (shell == kShells.end()) {
    return base::Error("unsupported shell " + base::quote(args[0]) + ": choose bash, zsh or fish");
  }
  cli::Command root = newRootCmd(inv);
  if (auto r = base::writeAll(1, renderScript(shell->script, root.name)); !r) {
    return base::wrap("failed to write the completion script", r.error());
  }
  return {};
}

base::Result<void> runComplete(const base::Context&, Invocation& inv, cli::Command&,
                               const std::vector<std::string>& words) {
  // A tree of its own: the words are read against it, binding the options they give into inv,
  // where value completions (AWS profiles of the files named) find them.
  cli::Command root = newRootCmd(inv);
  cli::Completions c = cli::Complete(root, words);
  std::string out;
  auto oneLine = [](std::string s) {
    std::replace_if(
        s.begin(), s.end(), [](char ch) { return ch == '\n' || ch == '\t'; }, ' ');
    return s;
  };
  for (const auto& cand : c.candidates) {
    out += oneLine(cand.value);
    if (!cand.description.empty()) out += "\t" + oneLine(cand.description);
    out += "\n";
  }
  switch (c.shell) {
    case cli::Completions::Shell::Files:
      out += ":files\n";
      break;
    case cli::Completions::Shell::Directories:
      out += ":dirs\n";
      break;
    case cli::Completions::Shell::Nothing:
      out += ":nofiles\n";
      break;
  }
  (void)base::writeAll(1, out);
  return {};
}

base::Result<void> runManPage(const base::Context&, Invocation& inv, cli::Command&,
                              const std::vector<std::string>&) {
  cli::Command root = newRootCmd(inv);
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

cli::Command newCompletionCmd(Invocation& inv) {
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
  c.skipStartup = true;
  c.argCompletion = cli::CompleteValues({"bash", "zsh", "fish"});
  c.run = bindInvocation(inv, runCompletion);
  return c;
}

cli::Command newCompleteCmd(Invocation& inv) {
  cli::Command c;
  c.name = "__complete";
  c.shortHelp = "__complete prints the completion candidates of the words given.";
  c.hidden = true;
  c.skipStartup = true;
  c.rawArgs = true;
  c.run = bindInvocation(inv, runComplete);
  return c;
}

cli::Command newManPageCmd(Invocation& inv) {
  cli::Command c;
  c.name = "__manpage";
  c.shortHelp = "__manpage prints the manual page of qvex-setup.";
  c.hidden = true;
  c.skipStartup = true;
  c.run = bindInvocation(inv, runManPage);
  return c;
}

}  // namespace qvex::cmd
