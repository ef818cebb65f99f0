"""Shell completion end to end: the scripts of `completion` loaded into real bash, zsh and fish,
which call the binary back on every Tab; that callback must leave nothing behind."""

import fcntl
import os
import pty
import re
import select
import shutil
import subprocess
import termios
import time
import unittest

from harness import BINARY, Sandbox

AWS_CONFIG = "[default]\nregion = eu-west-1\n[profile dev]\n[bare-is-no-profile]\n"
AWS_CREDENTIALS = "[ops]\naws_access_key_id = x\n[profile not-in-credentials]\n"
EXTRA_CONFIG = "[profile from-extra]\n"

# (command line up to the cursor, candidates that must be offered, candidates that must not).
# A candidate completed inside "--opt=" may come back with or without that prefix (bash replaces
# only what follows the "="), so "=k8s" matches "k8s" and "--environment=k8s".
CASES = [
    ("qvex-setup pre", {"precheck"}, {"apply", "version"}),
    ("qvex-setup precheck --reg", {"--region"}, {"--cluster"}),
    ("qvex-setup precheck --environment ", {"k8s"}, set()),
    ("qvex-setup precheck --environment=", {"=k8s"}, set()),
    ("qvex-setup precheck --environment=k", {"=k8s"}, set()),
    ("qvex-setup precheck --aws-profile ", {"default", "dev", "ops"},
     {"bare-is-no-profile", "not-in-credentials", "from-extra"}),
    ("qvex-setup version --aws-shared-config-files {extra} --aws-profile ", {"from-extra", "ops"},
     {"default", "dev"}),
    ("qvex-setup destroy --cluster ", {"alpha", "beta"}, {"qvex-setup.log"}),
    ("qvex-setup destroy -c ", {"alpha", "beta"}, {"qvex-setup.log"}),
    ("qvex-setup completion ", {"bash", "zsh", "fish"}, set()),
    ("qvex-setup plan --module ", {"product", "iam", "autoscaler", "infra-eks"}, {"k8s"}),
    ("qvex-setup precheck --kubeconfig {tmp}/kube-", {"kube-a.yaml"}, set()),
]

# Cluster names that a shell must quote, and what is typed before Tab (a unique prefix of one,
# unquoted or in an open quote).
QUOTED_NAMES = ["my cluster", "it's", "back\\slash", "st*r[1]?", "-dash"]
QUOTED_TYPED = ["my", '"my', "'my", "it", '"it', "'it", "ba", "st", "-d"]


class Terminal:
    """The master side of a shell's terminal: what to type, and what it printed up to a marker."""

    def __init__(self, case, name, master):
        self.case, self.name, self.master, self.buf = case, name, master, b""

    def type(self, text):
        os.write(self.master, text.encode())

    def read_until(self, marker, timeout=30):
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            left = deadline - time.monotonic()
            self.case.assertGreater(left, 0, f"{self.name} did not print {marker!r}: "
                                             f"{self.buf[-2000:]!r}")
            if select.select([self.master], [], [], left)[0]:
                self.buf += os.read(self.master, 65536)
        head, self.buf = self.buf.split(marker, 1)
        return head


def offered(candidates, want):
    """Whether want is among the candidates (see CASES for "=value" and file names)."""
    for c in candidates:
        c = c.rstrip()
        if c == want or (want.startswith("=") and (c == want[1:] or c.endswith(want))):
            return True
        if want.endswith(".yaml") and os.path.basename(c) == want:
            return True
    return False


class Completion(Sandbox):
    def setUp(self):
        super().setUp()
        # The binary on the PATH under its own name, as the scripts call it.
        os.symlink(os.path.abspath(BINARY), os.path.join(self.bin, "qvex-setup"))
        aws = os.path.join(self.tmp, "aws")
        os.makedirs(aws)
        self.env["AWS_CONFIG_FILE"] = self.write(os.path.join(aws, "config"), AWS_CONFIG)
        self.env["AWS_SHARED_CREDENTIALS_FILE"] = self.write(
            os.path.join(aws, "credentials"), AWS_CREDENTIALS)
        self.extra = self.write(os.path.join(aws, "extra"), EXTRA_CONFIG)
        self.write(os.path.join(self.tmp, "kube-a.yaml"), "")

    def write(self, path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def make_clusters(self):
        for name in ("alpha", "beta"):
            os.makedirs(os.path.join(self.config_root, name))
        self.write(self.run_log, "earlier run\n")

    def lines(self):
        return [line.format(extra=self.extra, tmp=self.tmp) for line, _, _ in CASES]

    # Drivers: each returns the candidates its shell offers for each command line.

    def bash(self, lines):
        """Calls the completion function as bash's programmable completion does: the line split
        into COMP_WORDS at blanks and at "=" (one of COMP_WORDBREAKS), an empty last word only
        after a blank ("--opt=" ends in the word "=")."""
        script = ['source <(qvex-setup completion bash)', 'complete -p qvex-setup >/dev/null']
        for line in lines:
            words = re.findall(r"[^ =]+|=", line) + ([""] if line.endswith(" ") else [])
            quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
            script.append(f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; "
                          f"COMP_LINE='{line}'; COMP_POINT={len(line)}; COMPREPLY=(); "
                          "_qvex_setup; printf '%s\\n' \"${COMPREPLY[@]}\"; echo @@END@@")
        out = self.shell(["bash", "--norc", "--noprofile", "-c", "\n".join(script)])
        return [part.splitlines() for part in out.split("@@END@@\n")[:-1]]

    def fish(self, lines):
        script = ["qvex-setup completion fish | source"]
        for line in lines:
            script.append(f"complete -C '{line}'; echo @@END@@")
        out = self.shell(["fish", "--no-config", "-c", "\n".join(script)])
        return [[c.split("\t")[0] for c in part.splitlines()]
                for part in out.split("@@END@@\n")[:-1]]

    def zsh(self, lines):
        """Types each line and Tab into an interactive zsh on a terminal; compadd, which every
        completion function ends in, is wrapped to print the matches it adds."""
        setup = self.write(os.path.join(self.tmp, "setup.zsh"), r"""
PS1='%% '
autoload -Uz compinit && compinit -D -u
source <(qvex-setup completion zsh)
compadd() {
  local -a __matches
  builtin compadd -O __matches "$@"
  (( ${#__matches} )) && print -rl -- ${^__matches/#/@@M:}
  local __d=${@[${@[(i)-d]}+1]}
  [[ -n $__d ]] && print -rl -- ${^${(P)__d}/#/@@M:desc:}
  builtin compadd "$@"
}
# The completion system empties comppostfuncs before it calls them: each call signs up again.
__report_done() { print -r -- '@@END''@@'; comppostfuncs+=(__report_done) }
comppostfuncs=(__report_done)
print -r -- '@@READY''@@'
""")
        term = self.terminal(["zsh", "-f", "-i"], self.tmp)
        term.type(f"source {setup}\n")
        term.read_until(b"@@READY@@")
        results = []
        for line in lines:
            # Ctrl-U clears what the previous completion left on the line.
            term.type("\x15" + line + "\t")
            text = term.read_until(b"@@END@@").decode(errors="replace")
            text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", text)
            results.append(re.findall(r"@@M:([^\n]*)", text))
        return results

    def edited_lines(self, name, lines, cwd):
        """Types each line and Tab into an interactive shell of that name on a terminal, then a key
        bound to print the line being edited: what the Tab made of it, as the operator sees it."""
        # Each prints "@@LINE>" and the line; the marker is split in the setup text, so that the
        # shell echoing the setup does not show it.
        shells = {
            "bash": (["bash", "--norc", "--noprofile", "-i"],
                     'source <(qvex-setup completion bash)\n'
                     'bind -x \'"\\C-x": printf "@@%s>%s<@@\\n" LINE "$READLINE_LINE"\'\n'),
            "zsh": (["zsh", "-f", "-i"],
                    "autoload -Uz compinit && compinit -D -u\n"
                    "source <(qvex-setup completion zsh)\n"
                    "__show() { print -r -- \"@@LI\"\"NE>$BUFFER<@@\" }\n"
                    "zle -N __show; bindkey '^X' __show\n"),
            "fish": (["fish", "--no-config", "-i"],
                     "qvex-setup completion fish | source\n"
                     "function __show; echo \"@@LI\"\"NE>\"(commandline)\"<@@\"; end\n"
                     "bind \\cx __show\n"),
        }
        argv, setup = shells[name]
        term = self.terminal(argv, cwd)
        term.type(setup + "echo @@READY''@@\n")
        term.read_until(b"@@READY@@")
        edited = []
        for line in lines:
            # Ctrl-U clears what the previous line left; Ctrl-X prints the line.
            term.type("\x15" + line + "\t\x18")
            term.read_until(b"@@LINE>")
            edited.append(term.read_until(b"<@@").decode())
        return edited

    def check_quoting(self, name):
        """Every candidate goes in as the shell's own file completion puts in a file of that name:
        completing "--cluster " followed by what was typed gives what completing the same in a
        directory holding files of the clusters' names gives."""
        if not shutil.which(name):
            self.skipTest(f"{name} is not installed (scripts/install-deps.sh installs it)")
        native = os.path.join(self.tmp, "native")
        os.makedirs(native)
        for cluster in QUOTED_NAMES:
            os.makedirs(os.path.join(self.config_root, cluster))
            self.write(os.path.join(native, cluster), "")
        ours = ["qvex-setup destroy --cluster " + typed for typed in QUOTED_TYPED]
        ours += ["qvex-setup precheck --kubeconfig " + typed for typed in QUOTED_TYPED[:2]]
        theirs = ["xx " + typed for typed in QUOTED_TYPED]
        theirs += theirs[:2]
        got = self.edited_lines(name, ours + theirs, native)
        for line, mine, native_line in zip(ours, got[:len(ours)], got[len(ours):]):
            command = line[:line.rindex(" ") + 1]
            want = native_line[len("xx "):]
            # zsh's file completion leaves a single quote open after a name holding one; ours
            # closes it, as for every other name.
            if name == "zsh" and want == "'it'\\''s":
                want += "' "
            self.assertTrue(mine.startswith(command), f"{name}: {line!r} became {mine!r}")
            self.assertEqual(mine[len(command):], want, f"{name}: {line!r} became {mine!r}")

    def test_bash_quotes_what_it_completes(self):
        self.check_quoting("bash")

    def test_zsh_quotes_what_it_completes(self):
        self.check_quoting("zsh")

    def test_fish_quotes_what_it_completes(self):
        self.check_quoting("fish")

    def terminal(self, argv, cwd):
        """An interactive shell on a terminal of its own (its controlling one, as fish wants)."""
        master, slave = pty.openpty()
        env = dict(self.env, TERM="xterm", HISTFILE="", PS1="$ ",
                   XDG_CONFIG_HOME=os.path.join(self.tmp, "xdg-config"),
                   XDG_DATA_HOME=os.path.join(self.tmp, "xdg-data"))
        proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return Terminal(self, argv[0], master)

    def shell(self, argv):
        # fish keeps its variables and history under the XDG directories: outside HOME here.
        env = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.tmp, "xdg-config"),
                   XDG_DATA_HOME=os.path.join(self.tmp, "xdg-data"))
        r = subprocess.run(argv, env=env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, check=False)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode()

    def check_shell(self, name):
        if not shutil.which(name):
            self.skipTest(f"{name} is not installed (scripts/install-deps.sh installs it)")
        self.make_clusters()
        before = self.listing(self.home)
        results = getattr(self, name)(self.lines())
        self.assertEqual(len(results), len(CASES))
        for (line, want, unwanted), got in zip(CASES, results):
            for w in want:
                self.assertTrue(offered(got, w), f"{name}: {line!r} offers {got}, not {w!r}")
            for u in unwanted:
                self.assertFalse(offered(got, u), f"{name}: {line!r} offers {u!r}: {got}")
        # Every Tab ran the binary: no new file, and the run log untouched.
        self.assertEqual(self.listing(self.home), before)
        with open(self.run_log, encoding="utf-8") as f:
            self.assertEqual(f.read(), "earlier run\n")

    def test_bash(self):
        self.check_shell("bash")

    def test_zsh(self):
        self.check_shell("zsh")

    def test_fish(self):
        self.check_shell("fish")

    def test_descriptions_reach_zsh_and_fish(self):
        for name in ("zsh", "fish"):
            if not shutil.which(name):
                self.skipTest(f"{name} is not installed")
        out = self.shell(["fish", "--no-config", "-c", "qvex-setup completion fish | source; "
                          "complete -C 'qvex-setup pre'; complete -C 'qvex-setup precheck --reg'"])
        self.assertIn("precheck\tprecheck determines if the target environment", out)
        self.assertIn("--region\tRegion the Management Server instance will be deployed in.",
                      out)
        pre, reg = self.zsh(["qvex-setup pre", "qvex-setup precheck --reg"])
        self.assertTrue(any(d.startswith("desc:precheck") and "determines if the target" in d
                            for d in pre), pre)
        self.assertTrue(any(d.startswith("desc:--region") and "Region the Management" in d
                            for d in reg), reg)

    def test_callback_creates_nothing_and_never_fails(self):
        # An empty HOME stays empty whatever is completed, also with broken AWS files: a
        # malformed config and a credentials "file" that cannot be read give no profile.
        broken = self.write(os.path.join(self.tmp, "broken"), "[profile ok]\n[profile x\n")
        env = {"AWS_CONFIG_FILE": broken, "AWS_SHARED_CREDENTIALS_FILE": self.tmp}
        for words in (["__complete", "precheck", "--aws-profile", ""],
                      ["__complete", "destroy", "--cluster", ""],
                      ["__complete", "pre"],
                      ["completion", "bash"], ["completion", "fish"]):
            r = self.run_qvex(*words, env=env)
            self.assertEqual((r.returncode, r.stderr), (0, b""), words)
        self.assertEqual(self.run_qvex("__complete", "precheck", "--aws-profile", "",
                                       env=env).stdout, b":nofiles\n")
        self.assertEqual(self.listing(self.home), [])
        # No terraform or kubeconfig is needed either: nothing of the start-up runs.
        r = self.run_qvex("__complete", "precheck", "--cluster", "", env={"PATH": "/nonexistent"})
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_wrong_or_missing_shell_is_one_error_line(self):
        cases = [
            ([], "Error: completion takes the name of one shell (bash, zsh or fish), "
                 "got 0 arguments\n"),
            (["tcsh"], 'Error: unsupported shell "tcsh": choose bash, zsh or fish\n'),
            (["bash", "zsh"], "Error: completion takes the name of one shell (bash, zsh or "
                              "fish), got 2 arguments\n"),
        ]
        for args, line in cases:
            r = self.run_qvex("completion", *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", line), args)
        self.assertEqual(self.listing(self.home), [])

    def test_help_lists_completion_but_not_the_hidden_commands(self):
        root_help = self.run_qvex().stdout.decode()
        self.assertIn("\n  completion ", root_help)
        self.assertNotIn("__", root_help)
        help_text = self.run_qvex("completion", "--help").stdout.decode()
        self.assertTrue(help_text.startswith(
            "completion prints a shell completion script for bash, zsh or fish."))
        self.assertIn("source <(qvex-setup completion bash)", help_text)


if __name__ == "__main__":
    unittest.main()
