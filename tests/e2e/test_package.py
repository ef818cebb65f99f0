"""The Debian package: built from the build tree with cpack, unpacked with dpkg-deb, and what it
holds used as an operator would (the binary, the completion scripts, the manual page)."""

import gzip
import os
import platform
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Sandbox

BUILD_DIR = os.environ.get("QVEX_BUILD_DIR", "")
CPACK = os.environ.get("QVEX_CPACK") or shutil.which("cpack")
DEB_ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())

COMMANDS = ("apply", "apply-iam", "completion", "create-standalone", "destroy", "eksconfig",
            "post-install", "precheck", "status", "update-kubeconfig", "version")
FILES = {
    "usr/bin/qvex-setup",
    "usr/share/bash-completion/completions/qvex-setup",
    "usr/share/zsh/vendor-completions/_qvex-setup",
    "usr/share/fish/vendor_completions.d/qvex-setup.fish",
    "usr/share/man/man1/qvex-setup.1.gz",
}


class Package(Sandbox):
    @classmethod
    def setUpClass(cls):
        """Builds the package once for all checks."""
        if not BUILD_DIR or not CPACK or not shutil.which("dpkg-deb"):
            raise unittest.SkipTest("needs QVEX_BUILD_DIR, cpack and dpkg-deb")
        if os.environ.get("QVEX_SANITIZE"):
            raise unittest.SkipTest("the package is made from the normal build, not this one")
        cls.out = tempfile.mkdtemp(prefix="qvex-deb-")
        r = subprocess.run([CPACK, "-G", "DEB", "--config",
                            os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.out],
                           capture_output=True, timeout=600, check=False)
        if r.returncode != 0:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + r.stdout.decode() + r.stderr.decode())
        cls.debs = [n for n in os.listdir(cls.out) if n.endswith(".deb")]
        cls.root = os.path.join(cls.out, "root")
        for deb in cls.debs:
            subprocess.run(["dpkg-deb", "-x", os.path.join(cls.out, deb), cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", os.path.join(self.out, self.debs[0]), name],
                              capture_output=True, check=True).stdout.decode().strip()

    def test_one_package_named_after_its_version_holding_only_the_product(self):
        self.assertEqual(len(self.debs), 1, self.debs)
        version = self.field("Version")
        self.assertEqual(self.debs[0], f"qvex-setup_{version}_{DEB_ARCH}.deb")
        self.assertEqual(self.field("Package"), "qvex-setup")
        self.assertEqual(self.field("Architecture"), DEB_ARCH)
        self.assertEqual(self.field("Section"), "admin")
        self.assertRegex(self.field("Maintainer"), r".+ <.+@.+>")
        self.assertTrue(self.field("Description").startswith("Q-Vex installer"))
        # Computed from the binary's libraries, and libcurl, which it loads at run time.
        depends = self.field("Depends")
        for lib in ("libc6", "libstdc++6", "libssh", "libyaml-cpp", "libcurl4"):
            self.assertIn(lib, depends)
        # No test binary, nothing but the product's files.
        files = set(self.listing(self.root))
        self.assertEqual({f for f in files if os.path.isfile(os.path.join(self.root, f))}, FILES)

    def test_binary_runs_and_reports_the_package_version(self):
        binary = os.path.join(self.root, "usr/bin/qvex-setup")
        r = self.run_qvex("version", binary=binary)
        self.assertEqual(r.returncode, 0, r.stderr)
        first = r.stdout.decode().splitlines()[0]
        # A development build is 0.0.0~dev; a release, its version with "-" as "~".
        built = first.removeprefix("Version: ")
        self.assertTrue(first.startswith("Version: "), first)
        expected = "0.0.0~dev" if built == "dev" else built.removeprefix("v").replace("-", "~")
        self.assertEqual(self.field("Version"), expected)
        # Stripped: the debug information stays in the build tree.
        self.assertNotIn(b".debug_info", open(binary, "rb").read())

    def test_completion_scripts_are_those_of_the_binary(self):
        binary = os.path.join(self.root, "usr/bin/qvex-setup")
        for shell, path, check in (
                ("bash", "usr/share/bash-completion/completions/qvex-setup", ["bash", "-n"]),
                ("zsh", "usr/share/zsh/vendor-completions/_qvex-setup", ["zsh", "-n"]),
                ("fish", "usr/share/fish/vendor_completions.d/qvex-setup.fish",
                 ["fish", "--no-execute"])):
            with open(os.path.join(self.root, path), encoding="utf-8") as f:
                packaged = f.read()
            r = self.run_qvex("completion", shell, binary=binary)
            self.assertEqual(packaged, r.stdout.decode(), shell)
            if shutil.which(check[0]):
                s = subprocess.run(check + [os.path.join(self.root, path)], capture_output=True,
                                   check=False)
                self.assertEqual(s.returncode, 0, s.stderr)

    def test_manual_page_lists_the_commands_and_options(self):
        page = os.path.join(self.root, "usr/share/man/man1/qvex-setup.1.gz")
        with gzip.open(page, "rt", encoding="utf-8") as f:
            source = f.read()
        self.assertTrue(source.startswith(".TH QVEX\\-SETUP 1 "), source[:80])
        self.assertNotIn("/nonexistent", source)  # the build's HOME shows as "~"
        self.assertIn('(default "~/.kube/config")', source.replace("\\-", "-"))
        if not shutil.which("man"):
            self.skipTest("man is not installed (scripts/install-deps.sh installs man-db)")
        r = subprocess.run(["man", "-l", page], capture_output=True, check=False,
                           env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "MANWIDTH": "200",
                                "MANPAGER": "cat", "PAGER": "cat", "MAN_KEEP_FORMATTING": ""})
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        self.assertIn("qvex-setup - the Corvane installer tool", text)
        for name in COMMANDS:
            self.assertRegex(text, rf"(?m)^ +qvex-setup {re.escape(name)}( \S+)? \[flags\]$")
        for option in ("-c, --cluster string", "--ssh-private-key-file string",
                       "--http-timeout duration", "--aws-profile string"):
            self.assertIn(option, text)
        self.assertNotIn("__complete", text)


if __name__ == "__main__":
    unittest.main()
