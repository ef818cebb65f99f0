"""The command shell end to end: help, version, start-up order, run log, errors, directories."""

import json
import os
import platform
import shutil
import subprocess
import unittest

from harness import BINARY, OK_ICON, Sandbox

UMASK = os.umask(0)
os.umask(UMASK)

GO_ARCH = {"x86_64": "amd64", "aarch64": "arm64", "i686": "386", "armv7l": "arm"}


class HelpAndErrors(Sandbox):
    def test_no_arguments_prints_help_and_creates_nothing(self):
        for args in ([], ["help"], ["--help"], ["precheck", "-h"], ["help", "apply"]):
            r = self.run_qvex(*args)
            self.assertEqual(r.returncode, 0, args)
            out = r.stdout.decode()
            self.assertIn("Usage:", out)
            self.assertFalse(os.path.exists(self.config_root), args)
        root_help = self.run_qvex().stdout.decode()
        self.assertTrue(root_help.startswith("qvex-setup is the Corvane installer tool.\n"))
        for name in ("apply", "apply-iam", "completion", "create-standalone", "destroy",
                     "eksconfig", "post-install", "precheck", "status", "update-kubeconfig",
                     "version"):
            self.assertIn("\n  " + name + " ", root_help)

    def test_parse_errors_are_one_line_without_usage(self):
        cases = [
            (["bogus"], 'Error: unknown command "bogus" for "qvex-setup"\n'),
            (["apply", "--bogus"], "Error: unknown flag: --bogus\n"),
            (["destroy", "--refresh=maybe"],
             'Error: invalid argument "maybe" for "--refresh" flag: strconv.ParseBool: parsing '
             '"maybe": invalid syntax\n'),
        ]
        for args, line in cases:
            r = self.run_qvex(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stderr.decode(), line)
            self.assertEqual(r.stdout, b"")
            # Nothing ran: no configuration root.
            self.assertFalse(os.path.exists(self.config_root))

    def test_required_option_is_checked_after_the_start_up(self):
        # Without a kubeconfig the start-up fails first, although cluster is missing too.
        r = self.run_qvex("apply", stderr=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stdout.decode(),
                         r'(?m)^Error: failed to initialize kube client: failed to build config '
                         r'from flags: .+\n\Z')
        self.write_kubeconfig()
        r = self.run_qvex("apply")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode(), 'Error: required flag(s) "cluster" not set\n')
        self.assertEqual(r.stderr, b"")
        self.assertTrue(os.path.isfile(self.run_log))
        self.assertIn('Error: required flag(s) "cluster" not set\n', self.read_log())

    def test_error_line_reaches_terminal_and_run_log_with_stderr_gone(self):
        r = self.run_qvex("version", "--aws-profile", "nope", stderr=subprocess.DEVNULL)
        line = ("Error: failed to initialize AWS client: failed to load AWS configs: failed to "
                "load default AWS config: failed to get shared config profile, nope\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode(), line)
        self.assertTrue(self.read_log().endswith(line))

    def test_region_missing_from_manifest_stops_only_snapshot_commands(self):
        self.write_kubeconfig()
        r = self.run_qvex("precheck", "--cluster", "demo", "--region", "eu-north-1")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(
            r.stdout.decode(),
            'Error: failed to initialize AWS client: failed to look up snapshot IDs: failed to '
            'find Ubuntu snapshots in region "eu-north-1"\n')
        # No handler ran: no cluster directory.
        self.assertEqual(self.listing(self.config_root), ["qvex-setup.log"])
        # Commands without the snapshot check go on in the same region.
        r = self.run_qvex("version", env={"AWS_REGION": "eu-north-1"})
        self.assertEqual(r.returncode, 0, r.stdout)


class OddFiles(Sandbox):
    """Files the operator names that are no regular files: refused at once with an error line,
    never waited on (a FIFO nobody writes to) or read without end (/dev/zero)."""

    def test_aws_files_and_the_kubeconfig(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        for odd in (fifo, "/dev/zero"):
            r = self.run_qvex("version", env={"AWS_CONFIG_FILE": odd}, timeout=20)
            self.assertEqual(r.returncode, 1, odd)
            self.assertEqual(r.stdout.decode().splitlines()[-1],
                             "Error: failed to initialize AWS client: failed to load AWS configs: "
                             "failed to load default AWS config: failed to load shared config "
                             f"file, {odd}, read {odd}: not a regular file", odd)
            r = self.run_qvex("version", "--aws-shared-credential-files", odd, timeout=20)
            self.assertEqual(r.returncode, 1, odd)
            # Tab completion offers nothing from it, and neither waits nor fails.
            r = self.run_qvex("__complete", "precheck", "--aws-profile", "",
                              env={"AWS_CONFIG_FILE": odd}, timeout=20)
            self.assertEqual((r.returncode, r.stdout), (0, b":nofiles\n"), odd)
            r = self.run_qvex("precheck", "-c", "demo", "--region", "us-east-1",
                              "--kubeconfig", odd, timeout=20)
            self.assertEqual(r.returncode, 1, odd)
            self.assertIn(f"read {odd}: not a regular file", r.stdout.decode())
        # /dev/null stays the usual "no file".
        r = self.run_qvex("version", env={"AWS_CONFIG_FILE": "/dev/null"}, timeout=20)
        self.assertEqual(r.returncode, 0, r.stdout)


class Version(Sandbox):
    def expected_lines(self, version):
        arch = GO_ARCH.get(platform.machine(), platform.machine())
        archives = [f"qvex-{version}.tar.gz", f"qvex-iam-{version}.tar.gz",
                    f"qkarpenter-{version}.tar.gz", f"infra-eks-{version}.tar.gz"]
        return arch, archives

    def check_report(self, out, version):
        lines = out.split("\n")
        self.assertEqual(lines[-1], "", "the report ends with a newline")
        lines = lines[:-1]
        self.assertEqual(len(lines), 8, out)
        arch, archives = self.expected_lines(version)
        self.assertEqual(lines[0], "Version: " + version)
        self.assertRegex(lines[1], r"^Toolchain: (gcc|clang) \d+\.\d+")
        self.assertEqual(lines[2], "Platform: linux/" + arch)
        self.assertEqual(lines[3], "Q-Vex Terraform modules:")
        for line, archive in zip(lines[4:], archives):
            self.assertTrue(line.startswith(" " + OK_ICON + " s3::https://"), line)
            self.assertTrue(line.endswith("/" + archive), line)

    def test_version_without_credentials_or_kubeconfig(self):
        r = self.run_qvex("version")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.check_report(r.stdout.decode(), "dev")
        self.assertEqual(r.stderr, b"")
        # The start-up made the configuration root and the run log, and nothing else.
        self.assertEqual(self.mode(self.config_root), 0o750 & ~UMASK)
        self.assertEqual(self.mode(self.run_log), 0o644 & ~UMASK)
        self.assertEqual(self.listing(self.config_root), ["qvex-setup.log"])
        self.assertFalse(os.path.exists(os.path.join(self.home, ".kube")))
        self.assertEqual(self.read_log(), r.stdout.decode())

    def test_injected_version_names_the_archives(self):
        binary = os.environ.get("QVEX_BINARY_VERSIONED")
        if not binary:
            self.skipTest("QVEX_BINARY_VERSIONED is not set")
        r = self.run_qvex("version", binary=binary)
        self.assertEqual(r.returncode, 0)
        self.check_report(r.stdout.decode(), "0.0.15")

    def test_version_needs_terraform_on_the_search_path(self):
        r = self.run_qvex("version", env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(
            r.stdout.decode(),
            'Error: failed to initialize Terraform client: failed to lookup for terraform binary '
            'with name "terraform": exec: "terraform": executable file not found in $PATH\n')
        # Found only through a relative entry (the current directory): refused.
        r = self.run_qvex("version", env={"PATH": ".:/usr/bin:/bin"}, cwd=self.bin)
        self.assertEqual(r.returncode, 1)
        self.assertIn('cannot run executable found relative to current directory', r.stdout.decode())

    def test_run_log_appends(self):
        first = self.run_qvex("version").stdout.decode()
        second = self.run_qvex("version").stdout.decode()
        self.assertEqual(self.read_log(), first + second)


class RunLogDestinations(Sandbox):
    def test_closed_terminal_does_not_stop_the_run(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        e = dict(self.env)
        r = subprocess.run([BINARY, "version"], env=e, stdin=subprocess.DEVNULL, stdout=write_end,
                           stderr=subprocess.PIPE, timeout=60, check=False)
        os.close(write_end)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.read_log().startswith("Version: dev\n"))

    def test_full_log_disk_does_not_block_the_terminal(self):
        os.makedirs(self.config_root)
        os.symlink("/dev/full", self.run_log)
        r = self.run_qvex("version")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.decode().startswith("Version: dev\n"))
        self.assertEqual(len(r.stdout.decode().splitlines()), 8)


class ForgedValues(Sandbox):
    """A value the operator gives (an option, an AWS variable) that holds a line break or an
    escape sequence is shown escaped wherever a message names it: it can neither forge a second
    "Error:" line nor drive the terminal, here or in the run log."""

    VALUES = [
        b"team\nError: forged",
        b"team\x1b[2J\x1b]0;owned\x07",
        b"team\xc2\x9b31m",  # the C1 control CSI, in UTF-8
        b"team\rError: forged\tx\x7f",
    ]

    @staticmethod
    def raw_controls(data):
        """The control characters in data other than the line break, C1 ones in UTF-8 too."""
        text = data.decode("utf-8", errors="surrogateescape")
        return [c for c in text
                if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f
                or 0xdc80 <= ord(c) <= 0xdcff]

    def test_values_in_error_lines_are_escaped(self):
        self.write_kubeconfig()
        for value in self.VALUES:
            # A FIFO: a file the program refuses by name, at once.
            fifo = os.path.join(os.fsencode(self.tmp), b"fifo-" + value)
            if not os.path.exists(fifo):
                os.mkfifo(fifo)
            cases = [
                ("--aws-profile", ["version", b"--aws-profile", value], {}),
                ("AWS_PROFILE", ["version"], {"AWS_PROFILE": value}),
                ("--aws-shared-config-files", ["version", b"--aws-shared-config-files=" + fifo],
                 {}),
                ("--aws-shared-credential-files",
                 ["version", b"--aws-shared-credential-files=" + fifo], {}),
                ("AWS_CONFIG_FILE", ["version"], {"AWS_CONFIG_FILE": fifo}),
                ("--kubeconfig", ["precheck", "-c", "demo", "--region", "us-east-1",
                                  b"--kubeconfig=/nonexistent/" + value], {}),
                ("--kubeconfig (not a file)", ["precheck", "-c", "demo", "--region", "us-east-1",
                                               b"--kubeconfig=" + fifo], {}),
                ("unknown option", ["version", b"--" + value], {}),
            ]
            for what, args, env in cases:
                shutil.rmtree(self.config_root, ignore_errors=True)
                r = self.run_qvex(*args, env=env, timeout=30)
                name = f"{what} {value!r}"
                self.assertEqual(r.returncode, 1, name)
                printed = r.stdout + r.stderr
                lines = printed.decode("utf-8", errors="surrogateescape").split("\n")
                self.assertEqual(len([ln for ln in lines if ln.startswith("Error:")]), 1,
                                 (name, printed))
                self.assertEqual(self.raw_controls(printed), [], (name, printed))
                if os.path.exists(self.run_log):
                    with open(self.run_log, "rb") as f:
                        self.assertEqual(self.raw_controls(f.read()), [], name)
        # An ordinary value reads as it always has: bare, not quoted.
        r = self.run_qvex("version", "--aws-profile", "nope")
        self.assertEqual(r.stdout.decode().splitlines()[-1],
                         "Error: failed to initialize AWS client: failed to load AWS configs: "
                         "failed to load default AWS config: failed to get shared config "
                         "profile, nope")
        r = self.run_qvex("version", "--aws-profile", "team\nError: forged")
        self.assertEqual(r.stdout.decode(),
                         "Error: failed to initialize AWS client: failed to load AWS configs: "
                         "failed to load default AWS config: failed to get shared config "
                         'profile, "team\\nError: forged"\n')


class ClusterDirectories(Sandbox):
    def setUp(self):
        super().setUp()
        self.use_identity_fake()
        self.write_kubeconfig()

    def test_rejected_cluster_names_create_and_remove_nothing(self):
        os.makedirs(self.config_root)
        keep = os.path.join(self.config_root, "keep", "qvex.state")
        os.makedirs(keep)
        # A line break in a name would also forge a JSON entry of the run log.
        for name in ["", ".", "..", "a/b", "../keep", "/tmp", "keep/qvex.state",
                     'x","level":"error\n{"forged":"entry', "tab\there", "del\x7f"]:
            r = self.run_qvex("destroy", "--cluster=" + name)
            self.assertEqual(r.returncode, 1, name)
            self.assertRegex(r.stdout.decode(), r'^Error: invalid cluster name ".*": .+\n\Z', name)
            self.assertEqual(self.listing(self.config_root),
                             ["keep", "keep/qvex.state", "qvex-setup.log"], name)

    def test_names_aws_cannot_take_are_refused_before_anything_is_created(self):
        role_too_long, eks_too_long = "n" * 49, "n" * 101
        role_error = ('Error: cluster name "%s" is too long: the IAM role "%s-qvex-controller" '
                      'derived from it would have 65 characters, IAM allows at most 64\n'
                      % (role_too_long, role_too_long))
        eks_error = ('Error: cluster name "%s" is too long: it has 101 characters, EKS allows at '
                     'most 100\n' % eks_too_long)
        for args, name, want in [
                (["create-standalone", "--region", "us-east-1"], role_too_long, role_error),
                (["create-standalone", "--region", "us-east-1"], eks_too_long, eks_error),
                (["precheck", "--region", "us-east-1"], role_too_long, role_error),
                (["apply-iam", "--region", "us-east-1"], role_too_long, role_error),
                (["apply"], role_too_long, role_error)]:
            r = self.run_qvex(*args, "--cluster", name)
            self.assertEqual((r.returncode, r.stdout.decode()), (1, want), args)
            self.assertEqual(self.listing(self.config_root), ["qvex-setup.log"], args)
            self.assertEqual(self.terraform_calls(), [], args)
        # A command that only removes is left to clean up what such a name already names.
        r = self.run_qvex("destroy", "--cluster", role_too_long)
        out = r.stdout.decode()
        self.assertTrue(out.startswith("Initializing Q-Vex configs, modules, etc...\n"), out)
        self.assertNotIn("too long", out)

    def test_a_configuration_root_that_others_could_write_or_redirect_is_refused(self):
        theirs = os.path.join(self.tmp, "theirs", "project")
        os.makedirs(theirs)
        runs = os.path.join(self.config_root, ".runs")
        os.makedirs(self.config_root)
        os.symlink(os.path.dirname(theirs), runs)
        r = self.run_qvex("plan", "--cluster", "demo", "--module", "product")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode() + r.stdout.decode(),
                         'Error: "%s" is a symbolic link, not a directory; the program keeps the '
                         "installations' state and each run's private files there, so it must be "
                         "a directory of yours that nobody else can write: move it away and run "
                         "again: the program makes it anew\n" % runs)
        self.assertTrue(os.path.isdir(theirs))
        os.remove(runs)
        os.chmod(self.config_root, 0o777)
        r = self.run_qvex("plan", "--cluster", "demo", "--module", "product")
        self.assertEqual(r.returncode, 1)
        self.assertIn("can be written by its group or by others (mode 0777)",
                      r.stderr.decode() + r.stdout.decode())
        self.assertFalse(os.path.exists(os.path.join(self.config_root, "demo")))

    def test_rejected_environments_create_nothing_anywhere(self):
        before = self.listing(self.tmp)
        for env in ["../../../escape", "a/b", "/tmp/x", "k8s\nforged"]:
            r = self.run_qvex("create-standalone", "-c", "stack", "--region", "us-east-1",
                              "--environment=" + env)
            self.assertEqual(r.returncode, 1, env)
            self.assertRegex(r.stdout.decode(), r'^Error: invalid environment ".*": .+\n\Z', env)
            # The run log and nothing else, inside the sandbox or out of it.
            self.assertEqual(self.listing(self.tmp), sorted(
                set(before) | {"home/.qvex", "home/.qvex/qvex-setup.log"}), env)

    def test_state_directories_per_flow(self):
        # apply: existing-cluster flow (nothing applied yet), three directories.
        r = self.run_qvex("apply", "--cluster", "demo")
        self.assertTrue(r.stdout.decode().startswith("Initializing Q-Vex configs, modules, etc...\n"))
        demo = os.path.join(self.config_root, "demo")
        self.assertEqual(sorted(os.listdir(demo)), [".installation.json", "qkarpenter.state",
                                                    "qvex-iam.state", "qvex.state"])
        for d in os.listdir(demo):
            if d.endswith(".state"):
                self.assertEqual(self.mode(os.path.join(demo, d)), 0o750 & ~UMASK)
        # Whose the installation is: the fake's account, the run's region.
        with open(os.path.join(demo, ".installation.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(self.mode(os.path.join(demo, ".installation.json")), 0o640 & ~UMASK)
        self.assertEqual([record[k] for k in ("account", "region", "cluster")],
                         ["123456789012", "us-east-1", "demo"])
        self.assertRegex(record["installation"], "^[0-9a-f]{32}$")
        # create-standalone: all four, the infra-eks one named after the environment.
        self.run_qvex("create-standalone", "-c", "stack", "--region", "us-east-1")
        self.assertIn("infra-k8s.state", os.listdir(os.path.join(self.config_root, "stack")))
        self.run_qvex("create-standalone", "-c", "other", "--region", "us-east-1",
                      "--environment=foo")
        self.assertEqual(sorted(os.listdir(os.path.join(self.config_root, "other"))),
                         [".installation.json", "infra-foo.state", "qkarpenter.state",
                          "qvex-iam.state", "qvex.state"])

    def test_update_kubeconfig_refuses_an_existing_cluster_installation(self):
        r = self.run_qvex("update-kubeconfig", "--cluster", "demo")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.decode().endswith(
            'Error: not a standalone flow. Note: "update-kubeconfig" only works with standalone '
            'stack\n'))
        self.assertFalse(os.path.exists(os.path.join(self.config_root, "demo", "qvex.state")))


if __name__ == "__main__":
    unittest.main()
