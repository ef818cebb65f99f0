"""scripts/sandbox.sh, the README's first command, run with the built binary: the whole lifecycle
of both flows against the simulation with the real terraform, what destroy removes and leaves,
--keep and --stop, --steps, the precheck-only endpoint variants, and that nothing it started or
wrote is left behind, also when it is stopped halfway. These runs are the proof that the commands
work together."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import BINARY, OK_ICON, REAL_TERRAFORM

import sshd_env

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "..", "scripts", "sandbox.sh")
# Whether post-install can reach a simulated management server here (root, Debian's sshd).
NO_SSHD = sshd_env.available(sshd_env.free_address() or "127.0.0.99")


def listening(url):
    host, port = re.match(r"\w+://([^:/]+):(\d+)", url).groups()
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex((host, int(port))) == 0


def banners(out):
    """The commands the sandbox ran, as it printed them."""
    return re.findall(r"^=== \$ qvex-setup (\S+)", out, re.M)


class SandboxCase(unittest.TestCase):
    """What the tests of the script share: running it, and what it must leave behind."""

    def setUp(self):
        if not BINARY:
            self.skipTest("QVEX_BINARY is not set")
        if not REAL_TERRAFORM:
            self.skipTest("terraform is not on the PATH; the sandbox runs the real one")
        self.tmp = tempfile.mkdtemp(prefix="qvex-sandbox-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp], check=False)
        self.summary_file = os.path.join(self.tmp, "summary.json")

    def start(self, *args):
        # A session of its own, as a terminal runs a foreground job: a Ctrl-C reaches the group.
        return subprocess.Popen(["bash", SANDBOX, "--binary", BINARY, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                stdin=subprocess.DEVNULL, start_new_session=True)

    def run_sandbox(self, *args, timeout=540):
        p = self.start("--summary-json", self.summary_file, *args)
        out, _ = p.communicate(timeout=timeout)
        summary = None
        if os.path.exists(self.summary_file):
            with open(self.summary_file, encoding="utf-8") as f:
                summary = json.load(f)
        return p.returncode, out, summary

    def assert_cleaned_up(self, out):
        urls = re.findall(r"simulated (?:AWS|EKS API server|management server): +(\w+://\S+)", out)
        self.assertGreaterEqual(len(urls), 2, out)
        for url in urls:
            self.assertFalse(listening(url), url + " still answers after the sandbox ended")
        work = re.search(r"^sandbox folder: (\S+)", out, re.M)
        self.assertIsNotNone(work, out)
        self.assertFalse(os.path.exists(work.group(1)), work.group(1) + " was left behind")
        ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True, check=True)
        self.assertNotIn(work.group(1), ps.stdout, "a process of the sandbox is still running")

    def assert_steps(self, summary, names):
        self.assertEqual([s["step"] for s in summary["steps"]], names)
        for s in summary["steps"]:
            if s["step"] == "post-install" and NO_SSHD:
                self.assertEqual(s["status"], None)
                self.assertIn(s["skipped"], NO_SSHD)
            else:
                self.assertEqual(s["status"], 0, s)


class SandboxScript(SandboxCase):
    def test_existing_cluster_lifecycle(self):
        status, out, summary = self.run_sandbox()
        self.assertEqual(status, 0, out)
        self.assertIn("THIS IS A SIMULATION", out)
        steps = ["apply-iam", "precheck", "apply", "eksconfig", "post-install", "status",
                 "destroy"]
        self.assertEqual(banners(out), steps)
        self.assert_steps(summary, steps)
        # Typed as an operator would: the archives through --module-src-dir where it is taken.
        argv = {s["step"]: s["argv"] for s in summary["steps"]}
        self.assertIn("--module-src-dir", argv["apply-iam"])
        self.assertEqual(argv["apply"], ["qvex-setup", "apply", "--cluster", "demo"])

        # The report and the module file, which carries the roles apply-iam made.
        report = out[out.index("=== $ qvex-setup precheck"):out.index("=== $ qvex-setup apply ")]
        for want in ["EKS\n---\nCluster:\n  " + OK_ICON + " Name: demo\n", "\nCNI:\n---\n",
                     'module "qvex" {\n', '  key_name = "sandbox-key"\n',
                     '  eks_cluster_name = "demo"\n',
                     'controller_role_arn = "arn:aws:iam::123456789012:role/demo-qvex-controller"']:
            self.assertIn(want, report)

        # What changed, step by step, read from the simulation.
        self.assertIn("\u2192 simulated AWS: 2 IAM roles, 2 instance profiles\n", out)
        self.assertIn("\u2192 simulated AWS: 2 IAM roles, 2 instance profiles, "
                      "1 instance (management server)\n", out)
        self.assertIn("\u2192 cluster: aws-auth maps 2 Q-Vex roles; DaemonSets aws-node, "
                      "crv-aws-node, ebs-csi-node, crv-ebs-csi-node; autoscaler 1/1 ready\n", out)
        self.assertIn("\u2192 files: no ~/.qvex/demo\n", out)
        # status, before destroy: everything as installed, and it changed nothing.
        status_out = out[out.index("=== $ qvex-setup status"):out.index("=== $ qvex-setup destroy")]
        for want in ["\n  \U0001f5f8  product: in sync\n", "\nCluster wiring\n",
                     "\U0001f5f8  CNI kube-system/crv-aws-node: ",
                     "\U0001f5f8  Autoscaler qkarpenter-crv: ready",
                     "  \u2192 no change in the simulation\n"]:
            self.assertIn(want, status_out)

        removed = summary["removed"]
        instance = [r for r in removed if r.startswith("instance i-")]
        self.assertEqual(len(instance), 1, removed)
        self.assertEqual(sorted(removed), sorted(instance + [
            "IAM role demo-qvex-controller", "IAM role demo-qvex-worker",
            "instance profile demo-qvex-controller", "instance profile demo-qvex-worker",
            "DaemonSet crv-aws-node", "node-affinity terms of crv-aws-node",
            "autoscaler crvkarpenter/qkarpenter-crv", "~/.qvex/demo"]))
        self.assertEqual(sorted(summary["stays"]), sorted([
            "EKS cluster demo", "aws-auth mapping of demo-qvex-controller",
            "aws-auth mapping of demo-qvex-worker", "DaemonSet crv-ebs-csi-node",
            "node-affinity terms of aws-node", "node-affinity terms of ebs-csi-node",
            "node-affinity terms of crv-ebs-csi-node"]))
        self.assertEqual(summary["added"], [])
        table = out[out.index("=== Summary: existing-cluster flow"):]
        for step in steps:
            self.assertRegex(table, r"\n  %s +(0|skipped) " % step)
        self.assert_cleaned_up(out)

    def test_standalone_lifecycle(self):
        status, out, summary = self.run_sandbox("--flow", "standalone")
        self.assertEqual(status, 0, out)
        steps = ["create-standalone", "post-install", "update-kubeconfig", "destroy"]
        self.assertEqual(banners(out), steps)
        self.assert_steps(summary, steps)
        create = summary["steps"][0]
        self.assertEqual(len([k for k in create["before"] if k.startswith("aws/")]), 0, create)
        self.assertIn("\u2192 simulated AWS: 2 IAM roles, 2 instance profiles, "
                      "1 instance (management server), 1 VPC, EKS cluster sandbox-stack\n", out)

        # The whole stack goes, the cluster with everything in it; the kubeconfig entry stays.
        removed = summary["removed"]
        for want in ["EKS cluster sandbox-stack", "IAM role sandbox-stack-qvex-worker",
                     "instance profile sandbox-stack-qvex-controller", "DaemonSet crv-aws-node",
                     "DaemonSet crv-ebs-csi-node", "aws-auth mapping of sandbox-stack-qvex-worker",
                     "autoscaler crvkarpenter/qkarpenter-crv", "~/.qvex/sandbox-stack"]:
            self.assertIn(want, removed)
        self.assertEqual(len([r for r in removed if re.fullmatch(r"VPC vpc-\w+", r)]), 1)
        self.assertEqual(summary["stays"], [
            "kubeconfig entry arn:aws:eks:us-east-1:123456789012:cluster/sandbox-stack"])
        self.assert_cleaned_up(out)

    def test_interrupted_during_apply_still_cleans_up(self):
        p = self.start("--steps", "apply-iam,precheck,apply", "--summary-json",
                       self.summary_file)
        seen = []
        in_apply = False
        for line in p.stdout:
            seen.append(line)
            in_apply = in_apply or line.startswith("=== $ qvex-setup apply ")
            # Terraform is at work on the product module: its provisioner has started.
            if in_apply and "Provisioning with 'local-exec'" in line:
                os.killpg(p.pid, signal.SIGINT)  # a terminal's Ctrl-C
                break
        rest, _ = p.communicate(timeout=240)
        out = "".join(seen) + rest
        self.assertTrue(in_apply, out)
        self.assertEqual(p.returncode, 130, out)
        self.assertIn("=== Summary: existing-cluster flow, cluster 'demo' (interrupted) ===", out)
        self.assertRegex(out, r"\n  apply +interrupted ")
        self.assert_cleaned_up(out)

    def test_keep_leaves_it_running_for_use_by_hand_until_stop(self):
        status, out, summary = self.run_sandbox("--steps", "apply-iam,precheck,destroy", "--keep")
        self.assertEqual(status, 0, out)
        self.assertEqual(banners(out), ["apply-iam", "precheck"])  # never destroy with --keep
        work = re.search(r"^sandbox folder: (\S+)", out, re.M).group(1)
        self.addCleanup(subprocess.run, ["bash", SANDBOX, "--stop", work], check=False,
                        capture_output=True)
        rcfile = re.search(r"^  bash --rcfile (\S+)$", out, re.M).group(1)
        sample = re.search(r"and run, for example:\n  (qvex-setup .*)\n", out).group(1)
        self.assertEqual(sample, "qvex-setup apply --cluster demo")  # the flow's next step

        # The printed lines work as they stand in a fresh shell: the sample command, then the
        # destroy the sandbox left out.
        destroy = re.search(r"\n  (qvex-setup destroy .*)\n", out).group(1)
        r = subprocess.run(["bash", "-c", f"source {rcfile} && {sample} && {destroy}"],
                           capture_output=True, text=True, timeout=300, check=False,
                           env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Destroy complete!", r.stdout)

        # --stop refuses a folder that is not a sandbox's, then ends this one.
        r = subprocess.run(["bash", SANDBOX, "--stop", self.tmp], capture_output=True,
                           text=True, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("is not a sandbox folder", r.stderr)
        self.assertTrue(os.path.isdir(self.tmp))
        stop = re.search(r"To stop it and remove its folder:\n  (\S+ --stop \S+)\n", out).group(1)
        r = subprocess.run(["bash", "-c", stop], capture_output=True, text=True, check=False,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assert_cleaned_up(out)

    def test_private_endpoint_runs_precheck_only(self):
        status, out, summary = self.run_sandbox("--endpoint", "private")
        self.assertEqual(status, 0, out)
        self.assertEqual(banners(out), ["precheck"])
        self.assertIn("WARNING: API server public access is disabled.", out)
        self.assertIn("No recognized CNI found", out)
        self.assertNotIn("Name: aws-node", out)
        self.assert_cleaned_up(out)

    def test_auth_mode_reaches_the_cluster(self):
        status, out, _ = self.run_sandbox("--auth-mode", "API", "--steps", "precheck")
        self.assertEqual(status, 0, out)
        self.assertIn("endpoint access: public, authentication mode: API)", out)
        self.assertIn("WARNING: ConfigMap (aws-auth) access mode is not enabled.", out)
        self.assert_cleaned_up(out)
        # On CONFIG_MAP, eksconfig's aws-auth is what lets the roles in.
        status, out, _ = self.run_sandbox("--auth-mode", "CONFIG_MAP", "--steps",
                                          "apply-iam,precheck,apply,eksconfig")
        self.assertEqual(status, 0, out)
        self.assertNotIn("ConfigMap (aws-auth) access mode is not enabled", out)
        self.assertIn("mode CONFIG_MAP: 0 access entries of Q-Vex, Q-Vex roles admitted: "
                      "controller, worker", out)
        self.assert_cleaned_up(out)

    def test_wrong_steps_are_refused_before_anything_starts(self):
        status, out, _ = self.run_sandbox("--steps", "precheck,create-standalone")
        self.assertEqual(status, 2, out)
        self.assertIn("--steps: create-standalone; the existing flow's steps are "
                      "apply-iam,precheck,apply,eksconfig,post-install,status,destroy", out)
        self.assertNotIn("sandbox folder:", out)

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


class SharedStateSandbox(SandboxCase):
    """--shared-state: the lifecycle as two operators on one state store in the simulation."""

    def test_two_operators_share_one_installation(self):
        status, out, summary = self.run_sandbox("--shared-state")
        self.assertEqual(status, 0, out)
        self.assertEqual(
            re.findall(r"^=== \[(ann|bob|carl, us-west-2)\] \$ qvex-setup (\S+)", out, re.M), [
                ("ann", "apply-iam"), ("ann", "precheck"), ("ann", "apply"), ("bob", "apply"),
                ("ann", "eksconfig"), ("bob", "post-install"), ("bob", "plan"),
                ("carl, us-west-2", "destroy"), ("bob", "destroy")])
        steps = {s["step"]: s for s in summary["steps"]}
        self.assertEqual(list(steps), ["apply-iam", "precheck", "race:apply", "eksconfig",
                                       "bob:post-install", "bob:plan", "west:destroy",
                                       "bob:destroy"])
        for name, s in steps.items():
            if name == "bob:post-install" and NO_SSHD:
                self.assertIsNone(s["status"])
            elif name == "west:destroy":
                # carl works in another region: refused, and nothing changed.
                self.assertEqual((s["status"], s["refused"]), (1, True), s)
                self.assertEqual(s["before"], s["after"])
            else:
                self.assertEqual(s["status"], 0, s)
        self.assertIn('Error: cluster "demo" in the state store s3://qvex-sandbox-state/team is '
                      "the installation of account 123456789012, region us-east-1; this run acts "
                      "in account 123456789012, region us-west-2, so nothing was changed", out)
        # bob's plan finds ann's installation as she made it: Terraform's own words, nothing to
        # change in place (the simulated modules keep every path out of what it compares).
        self.assertIs(steps["bob:plan"]["no_changes"], True)
        plan = out.split("=== [bob] $ qvex-setup plan", 1)[1].split("\n=== ", 1)[0]
        self.assertIn("No changes.", plan)
        self.assertNotIn("to change", plan)
        self.assertIn("bob's plan finds ann's installation as she left it, as it should", plan)
        # bob's apply met ann's lock, and was told how to release a dead holder's.
        self.assertEqual(steps["race:apply"]["bob"]["status"], 1)
        self.assertTrue(steps["race:apply"]["bob"]["refused"])
        self.assertRegex(out, r'the Terraform state of module "qvex" is locked by \S+ since .* '
                              r"for apply; .*release the lock with: terraform -chdir=\S+/home-bob/"
                              r"\.qvex/demo/qvex\.state force-unlock [0-9a-f-]+ \(releasing a lock "
                              r"deletes its object: it needs s3:DeleteObject on the state store's "
                              r"objects\)\n")
        # Every step listed the bucket; bob's destroy emptied it.
        self.assertIn("demo/qvex.tfstate", "".join(
            steps["race:apply"]["after"]))
        self.assertEqual(summary["store_objects_left"], [])
        self.assertIn("store objects left: none (and team/demo/installation.json, the tombstone a "
                      "destroy leaves for the other operators)\n", out)
        self.assertEqual(summary["store_tombstones"], ["team/demo/installation.json"])
        self.assertEqual([f for f in summary["stays"] if "instance" in f or "IAM" in f], [])
        self.assert_cleaned_up(out)

    def test_a_local_installation_is_shared_then_destroyed_by_the_other_operator(self):
        status, out, summary = self.run_sandbox("--shared-state", "share")
        self.assertEqual(status, 0, out)
        self.assertEqual([s["step"] for s in summary["steps"]], [
            "apply-iam", "precheck", "apply", "eksconfig", "share", "bob:destroy"])
        self.assertTrue(all(s["status"] == 0 for s in summary["steps"]), summary["steps"])
        share = summary["steps"][4]
        self.assertNotIn("store/team/demo/qvex.tfstate", share["before"])
        self.assertIn("store/team/demo/qvex.tfstate", share["after"])
        self.assertIn('Cluster "demo" now keeps its Terraform state in '
                      "s3://qvex-sandbox-state/team.", out)
        self.assertEqual(summary["store_objects_left"], [])
        self.assert_cleaned_up(out)
