"""post-install through the built binary against Debian's real sshd (a simulated management
server on a loopback address of its own at port 22), moto and the fake Kubernetes API server,
with the fake terraform holding the modules' outputs."""

import json
import os
import socket
import subprocess
import threading
import time
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import BINARY, OK_ICON, WARN_ICON, SimulatedCluster, SimulatedSandbox, sanitized

import sshd_env

# The management server, and two addresses of the failure cases: each of its own, so that other
# tests with a server on port 22 can run at the same time.
ADDRESS = sshd_env.free_address() or "127.0.0.77"
UNREACHABLE = sshd_env.free_address() or "127.0.0.78"
SILENT = sshd_env.free_address() or "127.0.0.79"
WHY_NOT = sshd_env.available(ADDRESS)
SIM = SimulatedCluster("post-install")


def setUpModule():
    if WHY_NOT:
        raise unittest.SkipTest(WHY_NOT)
    SIM.start()
    # The management server, beside the simulation and stopped with it.
    PostInstallCase.sshd = sshd_env.SSHServer(os.path.join(SIM.dir, "sshd"), ADDRESS)
    SIM.add_cleanup(PostInstallCase.sshd.stop)
    deployment = {"apiVersion": "apps/v1", "kind": "Deployment",
                  "metadata": {"name": "qkarpenter-crv", "namespace": "crvkarpenter"},
                  "spec": {}, "status": {"readyReplicas": 1, "availableReplicas": 1}}
    SIM.fake_api("POST", "/_fake/objects", [deployment])


def tearDownModule():
    SIM.stop()


REPORT = ("System Units\n------------\n" + sshd_env.UNITS + "\n"
          "System Containers\n-----------------\n" + sshd_env.CONTAINERS + "\n"
          "CNI\n---\n"
          "  " + OK_ICON + " Name: aws-node\n"
          "    Namespace: kube-system\n"
          "    Ready Pods: 3/3\n"
          "\n"
          "qKarpenter\n----------\n"
          "  " + OK_ICON + " Version: 0.0.15\n"
          "    Namespace: crvkarpenter\n"
          "    Ready Pods: 1/1\n")


class PostInstallCase(SimulatedSandbox):
    simulation = SIM
    sshd = None  # the management server's sshd_env.SSHServer, started by setUpModule

    def setUp(self):
        super().setUp()
        self.copy_kubeconfig()
        self.cluster_dir = os.path.join(self.config_root, "demo")
        self.known_hosts = os.path.join(self.home, ".ssh", "known_hosts")
        self.key = self.sshd.user_key
        self.state("qvex.state", {"qvex_mgmt_server_public_ip": ADDRESS,
                                  "is_standalone_flow": False})
        self.state("qkarpenter.state", {"qkarpenter_version": "0.0.15"})

    def state(self, module, outputs):
        d = os.path.join(self.cluster_dir, module)
        os.makedirs(os.path.join(d, ".terraform"), exist_ok=True)
        with open(os.path.join(d, "main.tf"), "w", encoding="utf-8") as f:
            f.write('module "m" {\n  source = "/nowhere"\n}\n')
        kinds = {bool: "bool", str: "string", int: "number"}
        with open(os.path.join(d, "fake-tf-state.json"), "w", encoding="utf-8") as f:
            json.dump({k: {"sensitive": False, "type": kinds[type(v)], "value": v}
                       for k, v in outputs.items()}, f)

    def post_install(self, *extra, key=None):
        r = self.run_qvex("post-install", "-c", "demo", "--ssh-username", "root",
                          "-i", key or self.key, *extra)
        return r.returncode, r.stdout.decode()

    @staticmethod
    def own(out):
        return "".join(l + "\n" for l in out.split("\n")[:-1] if not l.startswith("{"))


class PostInstall(PostInstallCase):
    def test_first_contact_records_the_host_and_the_second_finds_it(self):
        status, out = self.post_install()
        self.assertEqual(status, 0, out)
        self.assertEqual(self.own(out), "Initializing Q-Vex configs, modules, etc...\n"
                                        "Reading QVEX module's outputs...\n" + REPORT)
        self.assertEqual(self.mode(os.path.dirname(self.known_hosts)), 0o700)
        self.assertEqual(self.mode(self.known_hosts), 0o600)
        with open(self.known_hosts, encoding="utf-8") as f:
            recorded = f.read()
        self.assertIn(self.sshd.host_public_key(), recorded)

        status, again = self.post_install()
        self.assertEqual(status, 0, again)
        self.assertEqual(self.own(again), self.own(out))
        with open(self.known_hosts, encoding="utf-8") as f:
            self.assertEqual(f.read(), recorded)

    def test_a_host_with_another_or_a_revoked_key_is_refused_and_nothing_recorded(self):
        other = sshd_env.keygen(os.path.join(self.tmp, "other_host_key"))
        with open(other + ".pub", encoding="utf-8") as f:
            other_key = " ".join(f.read().split()[:2])
        own_key = " ".join(self.sshd.host_public_key().split()[:2])
        kind = other_key.split()[0]
        mismatch = "ssh: host key mismatch: "
        revoked = "ssh: host key revoked: "
        cases = [
            ("another key", f"{ADDRESS} {other_key}\n", mismatch),
            # Unreadable lines for the address before the recorded key: skipped, the recorded
            # key still compared.
            ("bad Base64 first", f"{ADDRESS} {kind} AAAA!!!\n{ADDRESS} {other_key}\n", mismatch),
            ("truncated line first", f"{ADDRESS} {kind}\n{ADDRESS} {other_key}\n", mismatch),
            ("the presented key revoked", f"@revoked {ADDRESS} {own_key}\n", revoked),
            ("revoked beside a plain entry",
             f"{ADDRESS} {own_key}\n@revoked * {own_key}\n", revoked),
            # A CA's key is no host key: the address is still listed with another key.
            ("a CA's key", f"@cert-authority {ADDRESS} {own_key}\n{ADDRESS} {other_key}\n",
             mismatch),
        ]
        os.makedirs(os.path.dirname(self.known_hosts), mode=0o700)
        for name, content, reason in cases:
            with open(self.known_hosts, "w", encoding="utf-8") as f:
                f.write(content)
            status, out = self.post_install()
            self.assertEqual(status, 1, name + "\n" + out)
            self.assertIn('Error: failed to run post-install: failed to initialize SSH client: '
                          f'failed to dail to "{ADDRESS}:22": {reason}', out, name)
            self.assertNotIn("System Units", out, name)
            with open(self.known_hosts, encoding="utf-8") as f:
                self.assertEqual(f.read(), content, name)

    def test_a_failing_remote_command_empties_only_its_section(self):
        self.sshd.fail("docker")
        self.addCleanup(self.sshd.fail, "docker", False)
        status, out = self.post_install()
        self.assertEqual(status, 0, out)
        report = self.own(out)
        start = report.index("System Containers\n-----------------\n")
        section = report[start:report.index("CNI\n---\n")]
        self.assertTrue(section.startswith(
            "System Containers\n-----------------\n  " + WARN_ICON +
            " failed to list system units: "),
            section)
        self.assertTrue(section.endswith("\n\n"), section)
        self.assertNotIn("CONTAINER ID", section)
        self.assertIn("System Units\n------------\n" + sshd_env.UNITS, report)
        self.assertTrue(report.endswith(REPORT[REPORT.index("CNI\n---\n"):]), report)

    def test_remote_output_is_bounded_in_size_and_time_and_shown_not_obeyed(self):
        # A flood: the first 4 MiB are kept, the rest dropped as it arrives (memory stays low),
        # and a warning says so. A command that never answers ends at --http-timeout. Control
        # sequences are shown as text.
        flood = 256 * 1024 * 1024
        self.sshd.control("flood", "docker", str(flood))
        self.addCleanup(self.sshd.control, "flood", "docker", None)
        self.sshd.control("escape", "systemctl")
        self.addCleanup(self.sshd.control, "escape", "systemctl", None)
        p = subprocess.Popen([BINARY, "post-install", "-c", "demo", "--ssh-username", "root",
                              "-i", self.key], env=self.env, cwd=self.tmp,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        out = p.stdout.read().decode()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(p.returncode, 0, out[-2000:])
        report = self.own(out)
        containers = report[report.index("System Containers\n"):report.index("CNI\n---\n")]
        self.assertTrue(containers.startswith("System Containers\n-----------------\n" + "z" * 1000),
                        containers[:200])
        self.assertEqual(containers.count("z"), 4 * 1024 * 1024)
        self.assertIn(f"  {WARN_ICON} the output was cut: only its first 4 MiB are shown, 252 MiB "
                      "more were dropped\n", containers)
        if not sanitized():
            self.assertLess(usage.ru_maxrss * 1024, flood / 2)
        self.assertIn("System Units\n------------\n\\x1b[2J\\x1b]0;owned\\x07" + sshd_env.UNITS,
                      report)
        self.assertNotIn("\x1b[2J", out)

        self.sshd.control("hang", "docker")
        self.addCleanup(self.sshd.control, "hang", "docker", None)
        started = time.monotonic()
        status, out = self.post_install("--http-timeout", "2s")
        self.assertEqual(status, 0, out)
        self.assertLess(time.monotonic() - started, 20)
        self.assertIn(f"  {WARN_ICON} failed to list system units: failed to read command "
                      "\"sudo docker ps\" output from session: context deadline exceeded\n",
                      self.own(out))

    def test_odd_key_files_are_refused_at_once(self):
        fifo = os.path.join(self.tmp, "key-fifo")
        os.mkfifo(fifo)  # nobody writes to it: reading would wait for ever
        for key, reason in ((fifo, "not a regular file"), ("/dev/zero", "not a regular file"),
                            (self.tmp, "is a directory")):
            started = time.monotonic()
            status, out = self.post_install(key=key)
            self.assertEqual(status, 1, out)
            self.assertLess(time.monotonic() - started, 20, key)
            self.assertTrue(out.endswith(
                "Error: failed to run post-install: failed to initialize SSH client: failed to "
                f'read private key file "{key}": read {key}: {reason}\n'), out)

    def test_failures_before_any_remote_command(self):
        passphrase = sshd_env.keygen(os.path.join(self.tmp, "locked"), passphrase="secret words")
        missing = os.path.join(self.tmp, "no-such-key")
        for key, want in [
            (missing, f'failed to read private key file "{missing}": '),
            (passphrase, f'failed to parse private key file "{passphrase}": '),
        ]:
            with self.subTest(key=key):
                status, out = self.post_install(key=key)
                self.assertEqual(status, 1, out)
                self.assertIn("Error: failed to run post-install: failed to initialize SSH "
                              "client: " + want, out)
                self.assertNotIn("secret words", out)

        for outputs in ({"is_standalone_flow": False}, {"qvex_mgmt_server_public_ip": 7}):
            with self.subTest(outputs=outputs):
                self.state("qvex.state", outputs)
                status, out = self.post_install()
                self.assertEqual(status, 1, out)
                self.assertTrue(out.endswith(
                    "Error: failed to run post-install: missing 'qvex_mgmt_server_public_ip' "
                    "output from Q-Vex Terraform module\n"), out)

    def test_an_unreachable_server_fails_with_its_address(self):
        # Nobody listens on this address: refused at once.
        self.state("qvex.state", {"qvex_mgmt_server_public_ip": UNREACHABLE})
        started = time.time()
        status, out = self.post_install()
        self.assertEqual(status, 1, out)
        self.assertIn('failed to initialize SSH client: failed to dail to "%s:22": ' % UNREACHABLE,
                      out)
        self.assertLess(time.time() - started, 30)

        # A listener that accepts and never speaks: given up at --http-timeout.
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind((SILENT, 22))
        silent.listen(4)
        held = []
        stop = threading.Event()

        def accept():
            silent.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(silent.accept()[0])
                except OSError:
                    pass
        t = threading.Thread(target=accept, daemon=True)
        t.start()
        self.addCleanup(lambda: (stop.set(), t.join(), [c.close() for c in held],
                                 silent.close()))
        self.state("qvex.state", {"qvex_mgmt_server_public_ip": SILENT})
        started = time.time()
        status, out = self.post_install("--http-timeout=2s")
        elapsed = time.time() - started
        self.assertEqual(status, 1, out)
        self.assertIn('failed to initialize SSH client: failed to dail to "%s:22": ' % SILENT,
                      out)
        self.assertGreaterEqual(elapsed, 1.5)
        self.assertLess(elapsed, 30)

    def test_the_standalone_refresh_comes_first_and_its_failure_stops_everything(self):
        # Standalone, but the infra-eks module holds no outputs: the refresh fails.
        self.state("qvex.state", {"qvex_mgmt_server_public_ip": ADDRESS,
                                  "is_standalone_flow": True})
        status, out = self.post_install()
        self.assertEqual(status, 1, out)
        own = self.own(out)
        self.assertTrue(own.startswith("Initializing Q-Vex configs, modules, etc...\n"
                                       "Updating EKS token...\n"
                                       "Reading infra-eks module's outputs...\n"
                                       "Error: failed to run post-install: failed to update EKS "
                                       "token in kube config: "), own)
        self.assertNotIn("Reading QVEX module's outputs", own)
        self.assertFalse(os.path.exists(self.known_hosts))


if __name__ == "__main__":
    unittest.main()
