// The completion scripts. They are thin: every candidate comes from the program itself.
#include "cli/completion.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace qvex::cli {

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

// The script for the program name: shell function names take it with "_" for "-".
std::string renderScript(std::string_view script, const std::string& prog) {
  std::string func = prog;
  std::replace(func.begin(), func.end(), '-', '_');
  return base::ReplaceAll(base::ReplaceAll(std::string(script), "FUNC", func), "PROG", prog);
}

}  // namespace

base::Result<std::string> completionScript(std::string_view shell, const std::string& prog) {
  auto found =
      std::find_if(kShells.begin(), kShells.end(), [&](const Shell& s) { return s.name == shell; });
  if (found == kShells.end()) {
    return base::Error("unsupported shell " + base::quote(std::string(shell)) +
                       ": choose bash, zsh or fish");
  }
  return renderScript(found->script, prog);
}

std::string formatCompletions(const Completions& c) {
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
    case Completions::Shell::Files:
      out += ":files\n";
      break;
    case Completions::Shell::Directories:
      out += ":dirs\n";
      break;
    case Completions::Shell::Nothing:
      out += ":nofiles\n";
      break;
  }
  return out;
}

}  // namespace qvex::cli
