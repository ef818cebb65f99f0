"""scripts/sandbox.sh, the README's first command, run with the built binary: it must show the
report and the generated main.tf, say it is a simulation, and leave no process or file behind,
also when it is stopped halfway."""

import os
import re
import signal
import socket
import subprocess
import unittest

from harness import BINARY

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "..", "scripts", "sandbox.sh")


def listening(url):
    host, port = re.match(r"https?://([^:/]+):(\d+)", url).groups()
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex((host, int(port))) == 0


class SandboxScript(unittest.TestCase):
    def setUp(self):
        if not BINARY:
            self.skipTest("QVEX_BINARY is not set")

    def start(self, *args):
        return subprocess.Popen(["bash", SANDBOX, "--binary", BINARY, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def assert_cleaned_up(self, out):
        for url in re.findall(r"simulated (?:AWS|EKS API server): +(\S+)", out):
            self.assertFalse(listening(url), url + " still answers after the sandbox ended")
        work = re.search(r"(/\S*qvex-sandbox-[^/\s]+)", out)
        self.assertIsNotNone(work, out)
        self.assertFalse(os.path.exists(work.group(1)), work.group(1) + " was left behind")

    def test_shows_report_and_module_file_then_cleans_up(self):
        p = self.start()
        out, _ = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("THIS IS A SIMULATION", out)
        report = out[out.index("=== qvex-setup precheck"):]
        for want in ["EKS\n---\nCluster:\n  \U0001f5f8  Name: demo\n", "\nCNI:\n---\n",
                     "\nQ-Vex EBS Snapshots\n-------------------\n",
                     'module "qvex" {\n', '  key_name = "sandbox-key"\n',
                     '  eks_cluster_name = "demo"\n']:
            self.assertIn(want, report)
        self.assertEqual(len(re.findall(r"simulated (?:AWS|EKS API server):", out)), 2, out)
        self.assert_cleaned_up(out)

    def test_private_endpoint_is_reported(self):
        p = self.start("--endpoint", "private")
        out, _ = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("WARNING: API server public access is disabled.", out)
        self.assertIn("No recognized CNI found", out)
        self.assertNotIn("Name: aws-node", out)
        self.assert_cleaned_up(out)

    def test_stopped_halfway_still_cleans_up(self):
        p = self.start()
        seen = []
        for line in p.stdout:
            seen.append(line)
            if line.startswith("simulated EKS API server:"):
                p.send_signal(signal.SIGTERM)
                break
        rest, _ = p.communicate(timeout=120)
        out = "".join(seen) + rest
        self.assertNotEqual(p.returncode, 0, out)
        self.assert_cleaned_up(out)


if __name__ == "__main__":
    unittest.main()
