#!/usr/bin/env python3
"""The sandbox behind scripts/sandbox.sh: a whole Q-Vex installation, from the IAM roles to its
removal, against a SIMULATED AWS account and EKS cluster on this machine, with the real
`terraform` running the project's simulated modules (tests/modules).

What runs where:
  moto (the AWS APIs) and the project's fake Kubernetes API server on 127.0.0.1, and, as root,
  Debian's sshd on a loopback address at port 22 as the management server that post-install
  checks; each in a session of its own, so a Ctrl-C meant for qvex-setup does not stop them
  under it. qvex-setup runs with a HOME, PATH and dummy credentials of the sandbox's own folder;
  `terraform` on that PATH is a small timer in front of the real one.

After every step one line per part of the simulation that changed (AWS, the cluster, the files)
says how it stands, read from moto and the fake API server; at the end a table gives each step's
exit status and time, and what destroy removed and what stays.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
sys.path.insert(0, os.path.join(ROOT, "tests", "modules"))

# pylint: disable=wrong-import-position
import aws_objects  # noqa: E402
import pack  # noqa: E402
import sshd_env  # noqa: E402
from precheck_env import CLUSTER, PrecheckEnv, aws_auth, ebs_csi_node  # noqa: E402

STACK = "sandbox-stack"
STACK_CIDR = "10.50.0.0/16"
KEY_PAIR = "sandbox-key"
SSH_USER = "root"
MARKER = ".qvex-sandbox"
FLOWS = {
    "existing": ["apply-iam", "precheck", "apply", "eksconfig", "post-install", "status",
                 "destroy"],
    "standalone": ["create-standalone", "post-install", "update-kubeconfig", "destroy"],
}
# The lifecycle as two operators on one state store: ann installs (her apply held half-way while
# bob's is refused at Terraform's lock), bob checks, plans and removes it. "bob:" runs a step in
# bob's HOME, "race:" runs it as both at once. "west:" runs it as carl, who works in another region
# (us-west-2) with the same store and must be refused: the installation is of ann's region. bob's
# plan must find nothing to do: he works on ann's installation. The share mode installs with
# local state first.
WEST_REGION = "us-west-2"
SHARED = {
    "operators": ["apply-iam", "precheck", "race:apply", "eksconfig", "bob:post-install",
                  "bob:plan", "west:destroy", "bob:destroy"],
    "share": ["apply-iam", "precheck", "apply", "eksconfig", "share", "bob:destroy"],
}
BUCKET = "qvex-sandbox-state"
STORE = "s3://%s/team" % BUCKET
# Longer than any step of the simulation takes; a step that hangs past it is stopped.
STEP_TIMEOUT = 900
# How long qvex-setup gets to hand its interrupt on to Terraform and finish after a Ctrl-C.
INTERRUPT_GRACE = 120


class Interrupted(Exception):
    pass


def banner(text):
    print("\n=== %s ===" % text, flush=True)


def say(text=""):
    print(text, flush=True)


def die_with_parent():
    """Runs in a server's child process before exec: it gets SIGTERM when the sandbox dies,
    however the sandbox ends (a SIGKILL included)."""
    import ctypes  # pylint: disable=import-outside-toplevel
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


TERRAFORM_TIMER = """#!%(python)s
# The real terraform, timed: one JSON line a run into the sandbox's log.
import json, os, signal, subprocess, sys, time
# qvex-setup signals Terraform's whole process group; the real terraform gets the same SIGINT.
signal.signal(signal.SIGINT, lambda *_: None)
start = time.time()
child = subprocess.Popen([%(real)r] + sys.argv[1:])
signal.signal(signal.SIGTERM, lambda *_: child.send_signal(signal.SIGTERM))
status = child.wait()
with open(%(log)r, "a", encoding="utf-8") as f:
    f.write(json.dumps({"args": sys.argv[1:2], "cwd": os.getcwd(), "start": start,
                        "end": time.time(), "status": status}) + "\\n")
sys.exit(status if status >= 0 else 128 - status)
"""


class Sandbox:
    def __init__(self, args):
        self.args = args
        self.binary = os.path.abspath(args.binary)
        self.flow = args.flow
        self.cluster = CLUSTER if self.flow == "existing" else STACK
        self.work = None
        self.sim = None
        self.sshd = None
        self.ssh_skip = None
        self.results = []
        self.child = None
        self.shared = args.shared_state

    # Setting up -------------------------------------------------------------------------------

    def start(self):
        self.work = tempfile.mkdtemp(prefix="qvex-sandbox-")
        open(os.path.join(self.work, MARKER), "w").close()
        say("sandbox folder: %s (%s)" % (self.work, "kept: --keep" if self.args.keep
                                         else "removed at the end"))
        self.home = os.path.join(self.work, "home")
        self.bin = os.path.join(self.work, "bin")
        self.logs = os.path.join(self.work, "logs")
        for d in (self.home, self.bin, self.logs):
            os.makedirs(d)
        spawn = {"start_new_session": True}
        if not self.args.keep:
            spawn["preexec_fn"] = die_with_parent

        banner("Starting the simulated AWS APIs (moto) and EKS API server")
        self.server_log = open(os.path.join(self.logs, "servers.log"), "ab")
        self.sim = PrecheckEnv(os.path.join(self.work, "env"), self.args.endpoint,
                               spawn=spawn, outlive=self.args.keep, log=self.server_log,
                               auth_mode=self.args.auth_mode)
        say("simulated AWS:            %s (region %s)" % (self.sim.aws_endpoint, self.sim.region))
        say("simulated EKS API server: %s (cluster '%s', endpoint access: %s%s)"
            % (self.sim.kube_server, CLUSTER, self.args.endpoint,
               ", authentication mode: " + self.args.auth_mode if self.args.auth_mode else ""))
        # What EKS and the add-ons leave on a cluster that eksconfig changes: the EBS CSI node
        # DaemonSet and aws-auth with the node group's role.
        self.sim.api("POST", "/_fake/objects", [ebs_csi_node(), aws_auth()])
        # The account starts without the Q-Vex roles, so that apply-iam has them to install (the
        # simulation seeds them for precheck's sake).
        aws_objects.remove_iam_objects(self.sim, CLUSTER)
        self.pids = [p.pid for p in self.sim.procs]

        self.ssh_address = None
        if any(s.split(":")[-1] == "post-install" for s in self.steps) or self.args.keep:
            address = sshd_env.free_address()
            why = sshd_env.available(address or "127.0.0.88")
            if why:
                self.ssh_skip = why
                say("simulated management server: none (%s); post-install is skipped" % why)
            else:
                self.sshd = sshd_env.SSHServer(os.path.join(self.work, "sshd"), address,
                                               spawn=spawn)
                self.ssh_address = address
                self.pids.append(self.sshd.proc.pid)
                say("simulated management server: ssh://%s:22 (Debian's sshd, user %s)"
                    % (address, SSH_USER))
        self.write_pids()

        self.modules = os.path.join(self.work, "modules")
        real = shutil.which("terraform")
        if not real:
            raise SystemExit("sandbox: terraform is not on the PATH (scripts/install-deps.sh "
                             "installs it)")
        self.tf_log = os.path.join(self.logs, "terraform-runs.jsonl")
        timer = os.path.join(self.bin, "terraform")
        with open(timer, "w", encoding="utf-8") as f:
            f.write(TERRAFORM_TIMER % {"python": sys.executable, "real": real,
                                       "log": self.tf_log})
        os.chmod(timer, 0o755)
        os.symlink(self.binary, os.path.join(self.bin, "qvex-setup"))
        self.env = {
            "HOME": self.home,
            "PATH": self.bin + ":/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            "TERM": os.environ.get("TERM", "dumb"),
            "AWS_CONFIG_FILE": os.path.join(self.home, ".aws", "config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self.home, ".aws", "credentials"),
        }
        self.env.update(self.sim.client_env())
        self.env.update(self.sim.module_env())
        if self.ssh_address:
            self.env["QVEX_SIM_MGMT_PUBLIC_IP"] = self.ssh_address
        version = self.binary_version()
        pack.pack_modules(self.modules, version)
        say("Terraform modules:        %s (simulated, version %s)" % (self.modules, version))
        if self.flow == "existing":
            os.makedirs(os.path.join(self.home, ".kube"))
            shutil.copy(self.sim.kubeconfig, os.path.join(self.home, ".kube", "config"))
        if self.shared:
            # The team's bucket, and bob: a HOME of his own with nothing in it but the cluster's
            # kubeconfig.
            aws_objects.s3_client(self.sim).create_bucket(Bucket=BUCKET)
            self.bob_home = os.path.join(self.work, "home-bob")
            os.makedirs(os.path.join(self.bob_home, ".kube"))
            shutil.copy(self.sim.kubeconfig, os.path.join(self.bob_home, ".kube", "config"))
            # carl: the same, working in another region.
            self.west_home = os.path.join(self.work, "home-carl")
            os.makedirs(os.path.join(self.west_home, ".kube"))
            shutil.copy(self.sim.kubeconfig, os.path.join(self.west_home, ".kube", "config"))
            say("state store:              %s (a bucket of the simulated AWS)" % STORE)
            say("operators:                ann (HOME %s), bob (HOME %s), carl (HOME %s, region "
                "%s)" % (self.home, self.bob_home, self.west_home, WEST_REGION))

    def write_pids(self):
        with open(os.path.join(self.work, "pids"), "w", encoding="utf-8") as f:
            f.write("".join("%d\n" % p for p in self.pids))

    def binary_version(self):
        r = subprocess.run([self.binary, "version"], env=dict(self.env, HOME=self.work),
                           capture_output=True, text=True, check=False, timeout=60)
        shutil.rmtree(os.path.join(self.work, ".qvex"), ignore_errors=True)
        m = re.search(r"^Version: (\S+)$", r.stdout, re.M)
        if r.returncode != 0 or not m:
            raise SystemExit("sandbox: %s version failed:\n%s%s" % (self.binary, r.stdout,
                                                                    r.stderr))
        return m.group(1)

    # The steps --------------------------------------------------------------------------------

    @property
    def steps(self):
        return self.args.steps

    def argv(self, step):
        command = step.split(":")[-1]
        c = ["--cluster", self.cluster]
        region = ["--region", self.sim.region]
        modules = ["--module-src-dir", self.modules]
        # ann gives the store on every command of the operators' mode; bob always does, as the
        # one thing he needs; share takes it as what it moves the installation into.
        store = []
        if self.shared == "operators" or step.startswith(("bob:", "west:")) or command == "share":
            store = ["--state-store", STORE]
        return ["qvex-setup", command] + {
            "apply-iam": c + region + modules,
            "precheck": c + region + ["--ssh-key-pair-name", KEY_PAIR] + modules,
            "apply": c,
            "eksconfig": c + modules,
            "post-install": c + ["--ssh-username", SSH_USER, "--ssh-private-key-file",
                                 self.sshd.user_key if self.sshd else "sandbox-key.pem"],
            "update-kubeconfig": c,
            "status": c,
            "destroy": c,
            "create-standalone": c + region + ["--vpc-cidr", STACK_CIDR, "--ssh-key-pair-name",
                                               KEY_PAIR] + modules,
            "plan": c + ["--module", "product"],
            "share": c,
        }[command] + store

    def operator_env(self, step):
        if step.startswith("bob:"):
            return dict(self.env, HOME=self.bob_home)
        if step.startswith("west:"):
            return dict(self.env, HOME=self.west_home, AWS_REGION=WEST_REGION)
        return self.env

    def prompt(self, step):
        return ("[bob] $ " if step.startswith("bob:") else
                "[carl, %s] $ " % WEST_REGION if step.startswith("west:") else
                "[ann] $ " if self.shared else "$ ")

    def run_step(self, step):
        argv = self.argv(step)
        command = step.split(":")[-1]
        if step.startswith("race:"):
            return self.run_race(step, argv)
        if step.startswith("west:"):
            return self.run_refused(step, argv)
        if step.startswith("bob:") and command == "plan":
            return self.run_second_plan(step, argv)
        banner(self.prompt(step) + shlex.join(argv))
        if command == "post-install" and self.ssh_skip:
            say("skipped: no simulated management server to check (%s)" % self.ssh_skip)
            self.results.append({"step": step, "argv": argv, "status": None,
                                 "skipped": self.ssh_skip})
            return True
        before = self.observe()
        start = time.time()
        status = None
        try:
            self.child = subprocess.Popen([self.binary] + argv[1:], env=self.operator_env(step),
                                          cwd=self.work, stdin=subprocess.DEVNULL)
            status = self.child.wait(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            say("sandbox: %s did not end within %d s; stopping it" % (step, STEP_TIMEOUT))
            self.stop_child()
            status = self.child.returncode
        except Interrupted:
            self.stop_child()
            self.record(step, argv, start, self.child.returncode if self.child else None, True)
            raise
        finally:
            self.child = None
        self.record(step, argv, start, status, False)
        self.show_changes(before)
        if command == "precheck" and status == 0:
            main_tf = os.path.join(self.home, ".qvex", self.cluster, "qvex.state", "main.tf")
            if os.path.exists(main_tf):
                banner("Generated " + main_tf)
                with open(main_tf, encoding="utf-8") as f:
                    sys.stdout.write(f.read())
                sys.stdout.flush()
        return status == 0

    def show_changes(self, before):
        after = self.observe()
        result = self.results[-1]
        result["before"], result["after"] = before["facts"], after["facts"]
        changed = [line for area, line in after["lines"].items()
                   if line != before["lines"].get(area) and area != "store"]
        store = after["lines"].get("store")
        store_changed = store is not None and store != before["lines"].get("store")
        if not changed and not store_changed:
            say("  \u2192 no change in the simulation")
        for line in changed:
            say("  \u2192 " + line)
        if store is not None:
            # The bucket after every step, changed or not: what the operators share.
            say("  \u2192 " + store + ("" if store_changed else " (unchanged)"))

    def run_race(self, step, argv):
        """ann's command held half-way by the simulated module (its state locked meanwhile), bob's
        same command at that moment, then ann's let go: bob must be refused at the lock, told who
        holds it, and ann must finish."""
        command = step.split(":")[-1]
        gate = os.path.join(self.work, "race-gate")
        ann_log = os.path.join(self.logs, "ann-%s.log" % command)
        banner("[ann] $ %s   (held half-way while bob runs the same)" % shlex.join(argv))
        before = self.observe()
        start = time.time()
        with open(ann_log, "wb") as log:
            self.child = subprocess.Popen(
                [self.binary] + argv[1:], env=dict(self.env, QVEX_SIM_GATE="qvex:create:" + gate),
                cwd=self.work, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + STEP_TIMEOUT
            while not os.path.exists(gate + ".reached") and self.child.poll() is None:
                if time.time() > deadline:
                    break
                time.sleep(0.1)
            banner("[bob] $ " + shlex.join(argv))
            bob_start = time.time()
            bob = subprocess.run([self.binary] + argv[1:], env=dict(self.env, HOME=self.bob_home),
                                 cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=STEP_TIMEOUT, check=False)
            sys.stdout.write(bob.stdout.decode(errors="replace"))
            sys.stdout.flush()
            refused = bob.returncode != 0 and b"is locked by" in bob.stdout
            say("  \u2192 bob was %s" % ("refused at Terraform's lock, as he should be" if refused
                                         else "NOT refused at the lock (exit status %d)"
                                         % bob.returncode))
            open(gate, "w").close()
            status = self.child.wait(timeout=STEP_TIMEOUT)
        except Interrupted:
            open(gate, "w").close()
            self.stop_child()
            self.record(step, argv, start, self.child.returncode if self.child else None, True)
            raise
        finally:
            self.child = None
        banner("[ann] %s, let go after bob's attempt: its output" % command)
        with open(ann_log, encoding="utf-8", errors="replace") as f:
            sys.stdout.write(f.read())
        sys.stdout.flush()
        self.record(step, argv, start, status, False)
        self.results[-1]["bob"] = {"status": bob.returncode, "refused": refused,
                                   "seconds": round(time.time() - bob_start, 3)}
        self.show_changes(before)
        return status == 0 and refused

    def run_refused(self, step, argv):
        """carl's command in another region: it must be refused before it changes anything, since
        the installation in the store is of ann's region. Succeeds when it was."""
        banner(self.prompt(step) + shlex.join(argv))
        before = self.observe()
        start = time.time()
        run = subprocess.run([self.binary] + argv[1:], env=self.operator_env(step), cwd=self.work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=STEP_TIMEOUT, check=False)
        sys.stdout.write(run.stdout.decode(errors="replace"))
        refused = run.returncode == 1 and b"is the installation of account" in run.stdout
        say("  \u2192 carl was %s" % ("refused, as he should be: the installation is of another "
                                     "region" if refused else
                                     "NOT refused (exit status %d)" % run.returncode))
        self.record(step, argv, start, run.returncode, False)
        self.results[-1]["refused"] = refused
        self.show_changes(before)
        return refused

    def run_second_plan(self, step, argv):
        """bob's plan of the installation ann made: Terraform compares the configuration with the
        state they share, and nothing of it is ann's own, so it must report "No changes.".
        Succeeds when it did."""
        banner(self.prompt(step) + shlex.join(argv))
        before = self.observe()
        start = time.time()
        run = subprocess.run([self.binary] + argv[1:], env=self.operator_env(step), cwd=self.work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=STEP_TIMEOUT, check=False)
        out = run.stdout.decode(errors="replace")
        sys.stdout.write(out)
        unchanged = run.returncode == 0 and "No changes." in out and "to change" not in out
        say("  \u2192 bob's plan %s" % (
            "finds ann's installation as she left it, as it should" if unchanged else
            "does NOT find ann's installation as she left it (exit status %d)" % run.returncode))
        self.record(step, argv, start, run.returncode, False)
        self.results[-1]["no_changes"] = unchanged
        self.show_changes(before)
        return unchanged

    def record(self, step, argv, start, status, interrupted):
        end = time.time()
        self.results.append({"step": step, "argv": argv, "status": status,
                             "seconds": round(end - start, 3),
                             "terraform_seconds": round(self.terraform_time(start, end), 3),
                             "interrupted": interrupted})

    def stop_child(self):
        """After an interrupt: qvex-setup already got the terminal's SIGINT, or gets it now
        (a second one is absorbed); it passes it on to Terraform and ends. Waited for, so that
        nothing is stopped under Terraform while it saves its state."""
        if not self.child or self.child.poll() is not None:
            return
        try:
            self.child.send_signal(signal.SIGINT)
            self.child.wait(timeout=INTERRUPT_GRACE)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
        except Interrupted:
            self.child.kill()
            self.child.wait()

    def terraform_time(self, start, end):
        total = 0.0
        try:
            with open(self.tf_log, encoding="utf-8") as f:
                for line in f:
                    run = json.loads(line)
                    if start <= run["start"] <= end:
                        total += run["end"] - run["start"]
        except FileNotFoundError:
            pass
        return total

    # What the simulation holds ----------------------------------------------------------------

    def observe(self):
        """The simulation as it stands, read from moto, the fake API server and the sandbox's
        HOME: "facts", what the lifecycle makes or changes as {key: label}, and "lines", the
        state line of each area (AWS, the cluster, the files)."""
        facts = {}
        for item in sorted(aws_objects.iam_objects(self.sim, self.cluster)):
            kind, which = item.split("/")
            name = "%s-qvex-%s" % (self.cluster, which)
            facts["aws/" + item] = ("IAM role " if kind == "role" else "instance profile ") + name
        for instance in aws_objects.live_product_instances(self.sim):
            facts["aws/instance/" + instance] = "instance %s (management server)" % instance
        cluster_exists = self.cluster in aws_objects.eks_client(self.sim).list_clusters()[
            "clusters"]
        if cluster_exists:
            facts["aws/eks/" + self.cluster] = "EKS cluster " + self.cluster
        for vpc in aws_objects.stack_vpcs(self.sim, self.cluster):
            facts["aws/vpc/" + vpc] = "VPC " + vpc
        qvex_role = re.compile(r"/%s-qvex-[a-z]+$" % re.escape(self.cluster))
        entries = aws_objects.access_entries(self.sim, self.cluster) if cluster_exists else []
        for arn in entries:
            if qvex_role.search(arn):
                facts["aws/access-entry/" + arn] = "access entry of " + arn.split("/")[-1]

        # The fake API server outlives the EKS cluster it stands for: once the cluster is gone, so
        # is everything that was in it.
        objects = self.sim.api("GET", "/_fake/objects")["items"] if cluster_exists else []
        daemonsets, autoscaler = [], "no autoscaler"
        for o in objects:
            kind, name = o["kind"], o["metadata"]["name"]
            if kind == "ConfigMap" and name == "aws-auth":
                for arn in re.findall(r"rolearn:\s*(\S+)", o.get("data", {}).get("mapRoles", "")):
                    if re.search(r"/%s-qvex-[a-z]+$" % re.escape(self.cluster), arn):
                        facts["k8s/aws-auth/" + arn] = "aws-auth mapping of " + arn.split("/")[-1]
            elif kind == "DaemonSet":
                daemonsets.append(name)
                if name.startswith("crv-"):
                    facts["k8s/ds/" + name] = "DaemonSet " + name
                if any(e.get("key") == "eks.amazonaws.com/nodegroup"
                       for e in match_expressions(o)):
                    facts["k8s/affinity/" + name] = "node-affinity terms of " + name
            elif kind == "Deployment" and name == "qkarpenter-crv":
                facts["k8s/autoscaler"] = "autoscaler %s/%s" % (o["metadata"].get("namespace"),
                                                                name)
                autoscaler = "autoscaler %s/%s ready" % (
                    o.get("status", {}).get("readyReplicas", 0), o.get("spec", {}).get("replicas", 1))

        cluster_dir = os.path.join(self.home, ".qvex", self.cluster)
        if os.path.isdir(cluster_dir):
            facts["home/cluster-dir"] = "~/.qvex/" + self.cluster
            modules = sorted(d for d in os.listdir(cluster_dir) if d.endswith(".state"))
            files = "~/.qvex/%s (%s)" % (self.cluster, ", ".join(modules) or "empty")
        else:
            files = "no ~/.qvex/" + self.cluster
        if self.flow == "standalone":
            contexts = kube_contexts(os.path.join(self.home, ".kube", "config"))
            for context in contexts:
                facts["home/kubeconfig/" + context] = "kubeconfig entry " + context
            files += "; kubeconfig entries: " + (", ".join(contexts) or "none")

        store = None
        if self.shared:
            keys = aws_objects.bucket_keys(self.sim, BUCKET)
            for key in keys:
                facts["store/" + key] = "store object " + key
            store = "store %s: %s" % (STORE, ", ".join(
                k[len("team/"):] for k in keys) if keys else "no objects")
            bob_dir = os.path.join(self.bob_home, ".qvex", self.cluster)
            files += "; bob: " + ("~/.qvex/%s (%s)" % (self.cluster, ", ".join(sorted(
                d for d in os.listdir(bob_dir) if d.endswith(".state"))) or "empty")
                if os.path.isdir(bob_dir) else "no ~/.qvex/" + self.cluster)

        def count(prefix):
            return sum(1 for k in facts if k.startswith(prefix))
        aws = []
        for prefix, one, many in (("aws/role/", "IAM role", "IAM roles"),
                                  ("aws/profile/", "instance profile", "instance profiles"),
                                  ("aws/instance/", "instance (management server)",
                                   "instances (management server)"),
                                  ("aws/vpc/", "VPC", "VPCs")):
            n = count(prefix)
            if n:
                aws.append("%d %s" % (n, one if n == 1 else many))
        if cluster_exists and self.flow == "standalone":
            aws.append("EKS cluster " + self.cluster)
        if cluster_exists:
            daemonsets.sort(key=lambda n: (n.removeprefix("crv-"), n.startswith("crv-")))
            cluster = "aws-auth maps %d Q-Vex roles; DaemonSets %s; %s" % (
                count("k8s/aws-auth/"), ", ".join(daemonsets) or "none", autoscaler)
            if self.args.auth_mode:
                roles = ["arn:aws:iam::%s:role/%s-qvex-%s" % (aws_objects.ACCOUNT, self.cluster, w)
                         for w in ("controller", "worker")]
                cluster += "; mode %s: %d access entries of Q-Vex, Q-Vex roles admitted: %s" % (
                    self.args.auth_mode, count("aws/access-entry/"),
                    ", ".join(r.split("-qvex-")[1] for r in roles
                              if self.sim.admitted(r, self.cluster)) or "none")
        else:
            cluster = "no EKS cluster " + self.cluster
        lines = {"aws": "simulated AWS: " + (", ".join(aws) or "no Q-Vex resources"),
                 "cluster": "cluster: " + cluster,
                 "files": "files: " + files}
        if store is not None:
            lines["store"] = store
        return {"facts": facts, "lines": lines}

    # The end ----------------------------------------------------------------------------------

    def summary(self, interrupted):
        banner("Summary: %s flow%s, cluster '%s'%s" % (
            "existing-cluster" if self.flow == "existing" else "standalone",
            " on a shared state store (%s)" % self.shared if self.shared else "", self.cluster,
            " (interrupted)" if interrupted else ""))
        rows = [("step", "exit status", "time", "of which terraform")]
        for r in self.results:
            if r.get("skipped"):
                rows.append((r["step"], "skipped", "-", "-"))
                continue
            status = "interrupted" if r["interrupted"] else str(r["status"])
            if "refused" in r:
                status += " (refused, as it should be)" if r["refused"] else " (NOT refused)"
            if "no_changes" in r:
                status += (" (no changes, as it should be)" if r["no_changes"] else
                           " (changes proposed)")
            rows.append((r["step"], status, "%.1f s" % r["seconds"],
                         "%.1f s" % r["terraform_seconds"]))
            if "bob" in r:
                rows.append(("  bob at once", "%d (%s)" % (r["bob"]["status"], "refused at the lock"
                                                           if r["bob"]["refused"] else "NOT refused"),
                             "%.1f s" % r["bob"]["seconds"], "-"))
        # Every step that started has its row, so the rest never ran.
        rows += [(s, "not run", "-", "-") for s in self.steps[len(self.results):]]
        widths = [max(len(r[i]) for r in rows) for i in range(4)]
        for r in rows:
            say("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        report = {"flow": self.flow, "cluster": self.cluster, "interrupted": interrupted,
                  "shared_state": self.shared, "steps": self.results}
        destroyed = [r for r in self.results
                     if r["step"].split(":")[-1] == "destroy" and "after" in r]
        if destroyed:
            before, after = destroyed[-1]["before"], destroyed[-1]["after"]
            removed = [before[k] for k in before if k not in after]
            stays = [after[k] for k in after]
            added = [after[k] for k in after if k not in before]
            say()
            say("destroy removed:  " + (", ".join(removed) or "nothing"))
            say("stays by design:  " + (", ".join(stays) or "nothing"))
            if added:
                say("destroy ADDED:    " + ", ".join(added))
            report.update(removed=removed, stays=stays, added=added)
        if self.shared and self.sim:
            s3 = aws_objects.s3_client(self.sim)
            left = aws_objects.live_bucket_keys(s3, BUCKET)
            tombstones = sorted(set(aws_objects.bucket_keys(self.sim, BUCKET)) - set(left))
            say("store objects left: " + (", ".join(left) or "none") +
                "".join(" (and %s, the tombstone a destroy leaves for the other operators)" % t
                        for t in tombstones))
            report["store_objects_left"] = left
            report["store_tombstones"] = tombstones
        if self.args.summary_json:
            with open(self.args.summary_json, "w", encoding="utf-8") as f:
                json.dump(report, f, indent=1)

    def keep_notes(self):
        env_file = os.path.join(self.work, "env.sh")
        with open(env_file, "w", encoding="utf-8") as f:
            f.write("# The simulation's environment: source it in a shell (it changes HOME).\n")
            for k in sorted(self.env):
                f.write("export %s=%s\n" % (k, shlex.quote(self.env[k])))
            f.write("PS1='(qvex-sandbox) \\w\\$ '\ncd \"$HOME\"\n")
        # The flow's next step, else one that can run again and again.
        ran = {r["step"] for r in self.results}
        flow = SHARED[self.shared] if self.shared else FLOWS[self.flow]
        left = [s for s in flow if s not in ran and s.split(":")[-1] != "destroy"
                and not s.startswith("race:") and (s.split(":")[-1] != "post-install" or self.sshd)]
        again = "post-install" if self.sshd else FLOWS[self.flow][1 if self.flow == "existing"
                                                                  else 2]
        sample = self.argv(left[0] if left else again)
        banner("The simulation keeps running (--keep)")
        say("To use it by hand, start a shell inside it (HOME, PATH, the AWS_* and QVEX_SIM_*")
        say("variables of the simulation; `qvex-setup` on its PATH is %s):" % self.binary)
        say("  bash --rcfile " + shlex.quote(env_file))
        say("and run, for example:")
        say("  " + shlex.join(sample))
        say("  " + shlex.join(self.argv("destroy")))
        say("Logs of the servers and of every terraform run: " + self.logs)
        say("To stop it and remove its folder:")
        say("  %s --stop %s" % (os.path.join(ROOT, "scripts", "sandbox.sh"),
                                shlex.quote(self.work)))

    def cleanup(self):
        if self.sshd:
            self.sshd.stop()
        if self.sim:
            self.sim.stop()
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)


def match_expressions(daemonset):
    affinity = (daemonset.get("spec", {}).get("template", {}).get("spec", {})
                .get("affinity", {}).get("nodeAffinity", {})
                .get("requiredDuringSchedulingIgnoredDuringExecution", {}))
    return [e for t in affinity.get("nodeSelectorTerms", [])
            for e in t.get("matchExpressions", [])]


def kube_contexts(path):
    if not os.path.exists(path):
        return []
    r = subprocess.run(["kubectl", "config", "get-contexts", "-o", "name", "--kubeconfig", path],
                       capture_output=True, text=True, check=False, timeout=60)
    return sorted(r.stdout.split())


def stop_kept(folder):
    """Stops a simulation left running by --keep and removes its folder."""
    folder = os.path.abspath(folder)
    if not os.path.exists(os.path.join(folder, MARKER)):
        raise SystemExit("sandbox: %s is not a sandbox folder (no %s in it)" % (folder, MARKER))
    with open(os.path.join(folder, "pids"), encoding="utf-8") as f:
        pids = [int(line) for line in f if line.strip()]
    for pid in pids:
        try:
            os.killpg(pid, signal.SIGTERM)  # each server leads a session of its own
        except ProcessLookupError:
            pass
    deadline = time.time() + 20
    while time.time() < deadline and any(alive(p) for p in pids):
        time.sleep(0.1)
    for pid in pids:
        if alive(pid):
            os.killpg(pid, signal.SIGKILL)
    shutil.rmtree(folder)
    say("stopped the simulation and removed " + folder)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A server stopped by the sandbox that started it is reaped by it; one of a kept sandbox is
    # reaped by init, and until then it is a zombie, which counts as stopped.
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except FileNotFoundError:
        return False


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/sandbox.sh",
        description="Runs the Q-Vex installation's lifecycle against a simulated AWS account "
                    "and EKS cluster on this machine, with the real terraform on simulated "
                    "modules. scripts/sandbox.sh also takes --skip-install (no dependency check) "
                    "and --binary PATH (an already built qvex-setup, no build).")
    parser.add_argument("--binary", required=True, help=argparse.SUPPRESS)
    parser.add_argument("--flow", choices=sorted(FLOWS), default="existing",
                        help="existing: beside the simulated cluster 'demo' (apply-iam, "
                             "precheck, apply, eksconfig, post-install, destroy); standalone: a "
                             "new stack (create-standalone, post-install, update-kubeconfig, "
                             "destroy). Default: existing")
    parser.add_argument("--steps", help="a comma-separated subset of the flow's steps, run in "
                                        "the order given")
    parser.add_argument("--keep", action="store_true",
                        help="stop before destroy and leave the simulation running")
    parser.add_argument("--endpoint", choices=["public", "private", "forbidden"],
                        default="public",
                        help="how the cluster's API endpoint answers; private and forbidden "
                             "show how precheck reports them and run only precheck unless "
                             "--steps says otherwise")
    parser.add_argument("--auth-mode", choices=["CONFIG_MAP", "API_AND_CONFIG_MAP", "API"],
                        help="the simulated cluster's authentication mode, which decides how "
                             "eksconfig gives the Q-Vex roles access and how the cluster admits "
                             "them (existing flow only; default: the simulation's, "
                             "API_AND_CONFIG_MAP)")
    parser.add_argument("--shared-state", nargs="?", const="operators", choices=sorted(SHARED),
                        help="the existing-cluster flow as two operators, ann and bob (HOMEs of "
                             "their own), on one state store in a simulated bucket: operators "
                             "(the default) has ann install while bob's apply at the same time "
                             "is refused at the lock, then bob runs post-install, plan and "
                             "destroy; share has ann install with local state and move it into "
                             "the store with share, then bob destroys it")
    parser.add_argument("--summary-json", metavar="FILE",
                        help="also write the summary, with every step's facts, to FILE")
    args = parser.parse_args(argv)
    if args.shared_state and args.flow != "existing":
        parser.error("--shared-state runs the existing-cluster flow only")
    if args.auth_mode and args.flow != "existing":
        parser.error("--auth-mode sets the mode of the existing cluster; a standalone stack's "
                     "is its module's")
    flow = SHARED[args.shared_state] if args.shared_state else FLOWS[args.flow]
    if args.steps:
        steps = [s.strip() for s in args.steps.split(",") if s.strip()]
        wrong = [s for s in steps if s not in flow]
        if wrong or not steps:
            parser.error("--steps: %s; the %s flow's steps are %s" % (
                ", ".join(wrong) or "empty", args.flow, ",".join(flow)))
    elif args.endpoint != "public":
        steps = ["precheck"]
    else:
        steps = list(flow)
    if args.keep:
        steps = [s for s in steps if s.split(":")[-1] != "destroy"]
    args.steps = steps
    return args


def main(argv):
    if argv[:1] == ["--stop"]:
        if len(argv) != 2:
            raise SystemExit("usage: scripts/sandbox.sh --stop FOLDER")
        stop_kept(argv[1])
        return 0
    args = parse_args(argv)

    def on_term(*_):
        raise Interrupted()
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)
    signal.signal(signal.SIGINT, on_term)

    box = Sandbox(args)
    status = 0
    interrupted = False
    try:
        box.start()
        for step in args.steps:
            if not box.run_step(step):
                status = 1
                say("sandbox: %s failed; the steps after it are not run" % step)
                break
    except Interrupted:
        interrupted = True
        status = 130
        say("\nsandbox: interrupted; stopping what it started")
    try:
        if box.work:
            if box.sim:
                box.summary(interrupted)
            if args.keep and not interrupted and box.sim:
                box.keep_notes()
            else:
                banner("End of the simulation (exit status %d); the sandbox's processes and "
                       "files are removed" % status)
                box.cleanup()
    except Interrupted:
        box.cleanup()
        status = 130
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
