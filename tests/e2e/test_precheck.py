"""precheck through the built binary against moto and the fake Kubernetes API server: the report,
the product module file and its write policy, and the endpoint probe's outcomes."""

import json
import os
import re
import shutil
import stat
import threading
import unittest

from harness import OK_ICON, WARN_ICON, SimulatedCluster, SimulatedSandbox

HERE = os.path.dirname(os.path.abspath(__file__))
SSH_KEY_CHAIN = (
    "Error: failed to run precheck: failed to execute precheck's template: failed to validate "
    "precheck args: failed to validate precheck args: " + WARN_ICON + " failed to generate the "
    "Q-Vex Terraform module configuration. SSH key name is required. Please provide a valid "
    "SSH key name with the --ssh-key-pair-name flag.\n")

# One simulation per endpoint kind, started by the first test that needs it.
SIMS = {kind: SimulatedCluster("precheck-" + kind, endpoint=kind)
        for kind in ("public", "private", "forbidden")}


def tearDownModule():
    for sim in SIMS.values():
        sim.stop()


class PrecheckCase(SimulatedSandbox):
    simulation = SIMS["public"]

    def setUp(self):
        super().setUp()
        self.copy_kubeconfig()
        self.main_tf = os.path.join(self.config_root, "demo", "qvex.state", "main.tf")

    def precheck(self, *extra):
        r = self.run_qvex("precheck", "--cluster", "demo", "--region", "us-east-1",
                          "--module-src-dir", "/opt/qvex-modules", *extra)
        return r.returncode, r.stdout.decode()

    def read_main_tf(self):
        with open(self.main_tf, "rb") as f:
            return f.read()

    def module_source(self):
        r = self.run_qvex("version")
        version = r.stdout.decode().split("\n")[0].removeprefix("Version: ")
        return "/opt/qvex-modules/qvex-%s.tar.gz" % version

    def expected_main_tf(self, **changes):
        """The golden file with the simulation's IDs; the security groups as the cluster has
        them: the additional one, then the cluster security group."""
        with open(os.path.join(HERE, "data", "precheck_main.tf"), encoding="utf-8") as f:
            text = f.read()
        ids = dict(self.sim.ids)
        ids["source"] = self.module_source()
        # In the order EC2 answers DescribeSecurityGroups (moto: the order the groups were made).
        ids["secgroups"] = '"%s", "%s"' % (ids["sg-cluster"], ids["sg-extra"])
        ids.update(changes)
        for ref, value in sorted(ids.items(), key=lambda kv: -len(kv[0])):
            text = text.replace("{" + ref + "}", value)
        return text.encode()


class ModuleFile(PrecheckCase):
    def test_first_run_writes_then_later_runs_keep_until_override(self):
        code, out = self.precheck("--ssh-key-pair-name", "demo-key")
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith("Initializing Q-Vex configs, modules, etc...\n"
                                       "Assessing environment of 'demo' (us-east-1)...\n"), out)
        self.assertIn("aws-node", out)
        first = self.read_main_tf()
        self.assertEqual(first, self.expected_main_tf())
        self.assertEqual(self.mode(self.main_tf), 0o640)

        # Other options, no override: a fresh report, the file as the first run wrote it. The
        # SSH key is not needed when nothing is written.
        code, out = self.precheck("--mgmt-server-ami-id", "ami-0aaaaaaaaaaaaaaaa")
        self.assertEqual(code, 0, out)
        self.assertIn("Assessing environment of 'demo'", out)
        self.assertEqual(self.read_main_tf(), first)

        code, out = self.precheck("--ssh-key-pair-name", "other-key", "--mgmt-server-ami-id",
                                  "ami-0aaaaaaaaaaaaaaaa", "--override-existing-params")
        self.assertEqual(code, 0, out)
        rewritten = self.read_main_tf()
        self.assertEqual(rewritten, self.expected_main_tf(**{"mgmt-new": "ami-0aaaaaaaaaaaaaaaa"})
                         .replace(b'"demo-key"', b'"other-key"'))

    def test_missing_ssh_key_fails_after_the_report(self):
        code, out = self.precheck()
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(SSH_KEY_CHAIN), out)
        report = out[:-len(SSH_KEY_CHAIN)]
        self.assertIn("Assessing environment of 'demo' (us-east-1)...\n", report)
        self.assertIn("aws-node", report)
        self.assertFalse(os.path.exists(self.main_tf))

        # With the override asked for, an existing file is left as it was.
        os.makedirs(os.path.dirname(self.main_tf), exist_ok=True)
        with open(self.main_tf, "wb") as f:
            f.write(b"# kept\n")
        code, out = self.precheck("--override-existing-params")
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(SSH_KEY_CHAIN), out)
        self.assertEqual(self.read_main_tf(), b"# kept\n")


class PrivateEndpoint(PrecheckCase):
    simulation = SIMS["private"]

    def test_unreachable_endpoint_is_a_warning_without_cni_rows(self):
        code, out = self.precheck("--ssh-key-pair-name", "demo-key")
        self.assertEqual(code, 0, out)
        self.assertIn("disabled", out)
        self.assertIn("No recognized CNI found", out)
        self.assertNotIn("aws-node", out)
        # The probe's error stays out of the output.
        self.assertNotIn("failed to do HTTP GET request", out)
        self.assertNotIn("failed to do HTTP GET request", self.read_log())


class ForbiddenEndpoint(PrecheckCase):
    simulation = SIMS["forbidden"]

    def test_refused_probe_still_lists_the_cnis(self):
        code, out = self.precheck("--ssh-key-pair-name", "demo-key")
        self.assertEqual(code, 0, out)
        self.assertIn("disabled", out)
        self.assertIn("aws-node", out)
        self.assertNotIn("No recognized CNI found", out)


def without_log_entries(out):
    """The printed lines without the JSON log entries (they carry the time)."""
    return "".join(l for l in out.splitlines(keepends=True) if not l.startswith("{"))


class ReportJSON(PrecheckCase):
    """--report-json: a document beside the printed report, which stays as it is."""

    def report_path(self, name="report.json"):
        return os.path.join(self.tmp, name)

    def test_the_document_beside_an_unchanged_run(self):
        code, plain = self.precheck("--ssh-key-pair-name", "demo-key")
        self.assertEqual(code, 0, plain)
        plain_tf = self.read_main_tf()
        shutil.rmtree(os.path.join(self.config_root, "demo"))

        path = self.report_path()
        code, out = self.precheck("--ssh-key-pair-name", "demo-key", "--report-json", path)
        self.assertEqual(code, 0, out)
        self.assertEqual(without_log_entries(out), without_log_entries(plain))
        self.assertEqual(self.read_main_tf(), plain_tf)
        self.assertEqual(self.mode(path), 0o640)
        self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith("report")],
                         ["report.json"])  # no temporary file left beside it

        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        warning_lines = len(re.findall("(?m)^  " + WARN_ICON, out))
        self.assertEqual(doc["warningCount"], warning_lines)
        self.assertEqual(doc["verdict"], "warning" if warning_lines else "ok")
        self.assertEqual(doc["eks"]["cluster"], {"verdict": "ok", "name": "demo",
                                                 "region": "us-east-1",
                                                 "version": doc["eks"]["cluster"]["version"]})
        self.assertIn("  " + OK_ICON + " Version: " + doc["eks"]["cluster"]["version"] + "\n", out)
        self.assertEqual(doc["network"]["vpc"]["id"], self.sim.ids["vpc"])
        self.assertIn("aws-node", [d.get("name") for d in doc["cni"]["daemonSets"]])
        for kind in ("controller", "worker"):
            role = doc["iam"][kind]["role"]
            self.assertEqual(role["verdict"], "ok")
            self.assertIn("  " + OK_ICON + " Role: " + role["arn"] + "\n", out)

    def test_a_run_that_fails_after_the_report_still_writes_it(self):
        # No SSH key: main.tf cannot be written, exactly as without the document.
        path = self.report_path()
        code, out = self.precheck("--report-json", path)
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(SSH_KEY_CHAIN), out)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["eks"]["cluster"]["name"], "demo")

    def test_pipes_and_terminals_are_written_into_not_replaced(self):
        # A FIFO that a reader drains (precheck --report-json fifo & jq < fifo), a symlink to the
        # command's own standard output (/dev/stdout is one), a symlink to /dev/null.
        fifo = self.report_path("fifo")
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()))
        reader.start()
        stdout_link = self.report_path("stdout")
        os.symlink("/proc/self/fd/1", stdout_link)
        null_link = self.report_path("null")
        os.symlink("/dev/null", null_link)
        for path in (fifo, stdout_link, null_link):
            code, out = self.precheck("--ssh-key-pair-name", "demo-key", "--report-json", path)
            self.assertEqual(code, 0, out)
            shutil.rmtree(os.path.join(self.config_root, "demo"))
            if path == stdout_link:
                # The document went out on standard output, after the printed report.
                start = out.index('{\n  "schemaVersion"')
                doc, _ = json.JSONDecoder().raw_decode(out[start:])
                self.assertEqual(doc["eks"]["cluster"]["name"], "demo")
        reader.join(timeout=30)
        self.assertEqual(json.loads(received[0])["eks"]["cluster"]["name"], "demo")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(os.readlink(stdout_link), "/proc/self/fd/1")
        self.assertEqual(os.readlink(null_link), "/dev/null")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_a_path_that_cannot_take_it_is_refused_before_anything_runs(self):
        os.makedirs(os.path.join(self.tmp, "adir"))
        cases = [
            (os.path.join(self.tmp, "missing", "r.json"),
             'invalid --report-json "{p}": "{d}" is not a directory'),
            (os.path.join(self.tmp, "adir"), 'invalid --report-json "{p}": it is a directory'),
            # The configuration root is the program's: the run log, and by any spelling or link
            # a Terraform state there.
            (os.path.join(self.config_root, "qvex-setup.log"),
             'invalid --report-json "{p}": it lies in "%s", which holds the installations\' '
             "state; write the report elsewhere" % self.config_root),
            (os.path.join(self.tmp, "adir", "..", "home", ".qvex", "demo.json"),
             'invalid --report-json "{p}": it lies in "%s"' % self.config_root),
            (os.path.join(self.tmp, "root-link", "r.json"),
             'invalid --report-json "{p}": it lies in "%s"' % self.config_root),
        ]
        os.makedirs(self.config_root, exist_ok=True)
        os.symlink(self.config_root, os.path.join(self.tmp, "root-link"))
        for path, message in cases:
            code, out = self.precheck("--ssh-key-pair-name", "demo-key", "--report-json", path)
            self.assertEqual(code, 1, out)
            self.assertTrue(out.startswith(
                "Error: " + message.format(p=path, d=os.path.dirname(path))), out)
            self.assertEqual(out.count("\n"), 1, out)
            self.assertFalse(os.path.exists(self.main_tf))


if __name__ == "__main__":
    unittest.main()
