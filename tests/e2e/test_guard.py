"""The guard of every apply, with the real terraform on the simulated modules: a plan that would
replace the management server (or anything else Terraform manages) is refused with its list and
changes nothing until the operator allows that address; a first install applies as before."""

import glob
import json
import os
import re
import stat
import time

# harness first: importing it puts tests/fakes on the import path.
from harness import SimulatedCluster, SimulatedSandbox, interrupt_group

from aws_objects import (iam_objects, live_product_instances, remove_iam_objects,
                         terminate_product_instances)

SIM = SimulatedCluster("guard")
SERVER = "module.qvex.terraform_data.mgmt_server"


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


class Guard(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.use_simulated_modules()
        self.copy_kubeconfig()
        self.cluster_dir = os.path.join(self.config_root, "demo")
        self.product = os.path.join(self.cluster_dir, "qvex.state")
        self.addCleanup(remove_iam_objects(self.sim))
        self.addCleanup(terminate_product_instances, self.sim)

    def run_ok(self, *args, env=None):
        r = self.run_qvex(*args, env=env, timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 0, out)
        return out

    def precheck(self, key):
        return self.run_ok("precheck", "-c", "demo", "--region", "us-east-1",
                           "--ssh-key-pair-name", key, "--module-src-dir", self.modules,
                           "--override-existing-params")

    def state(self):
        with open(os.path.join(self.product, "terraform.tfstate"), "rb") as f:
            return f.read()

    def runs_left(self):
        """Files under ~/.qvex/.runs, where the saved plans live while a run needs them (the
        cluster locks left out)."""
        return [p for p in glob.glob(os.path.join(self.config_root, ".runs", "**"),
                                     recursive=True)
                if os.path.isfile(p) and not p.endswith(".lock")]

    def test_a_replacement_is_refused_until_allowed_and_a_first_install_applies_as_before(self):
        self.run_ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                    self.modules)
        self.precheck("demo-key")
        # A first install: today's single apply, no saved plan.
        out = self.run_ok("apply", "-c", "demo")
        self.assertIn("Apply complete!", out)
        self.assertNotIn("Saved the plan", out)
        servers = live_product_instances(self.sim)
        self.assertEqual(len(servers), 1)

        # Nothing to change: the checked plan is applied, and says so.
        out = self.run_ok("apply", "-c", "demo")
        self.assertIn("No changes.", out)
        self.assertNotIn("Saved the plan", out)
        self.assertEqual(live_product_instances(self.sim), servers)

        # Another key pair replaces the server: refused, nothing changed.
        self.precheck("other-key")
        with open(os.path.join(self.product, "main.tf"), "rb") as f:
            module_file = f.read()
        before = self.state()
        r = self.run_qvex("apply", "-c", "demo", timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 1, out)
        self.assertNotIn("Saved the plan", out)
        self.assertIn('the plan of module "qvex" would delete what Terraform manages, so nothing '
                      "was changed:\n  ", out)
        self.assertIn("  %s: replace (replace_because_cannot_update: triggers_replace)\n" % SERVER,
                      out)
        self.assertIn("save what you need from them, then run again with --allow-replace ADDRESS "
                      "for each address listed to let it go ahead\n", out)
        listed = re.findall(r"^  (\S+): (replace|destroy)", out, re.M)
        self.assertIn((SERVER, "replace"), listed)
        self.assertEqual(self.state(), before)
        self.assertEqual(live_product_instances(self.sim), servers)
        with open(os.path.join(self.product, "main.tf"), "rb") as f:
            self.assertEqual(f.read(), module_file)
        self.assertEqual(self.runs_left(), [])

        # plan shows what apply would refuse, after Terraform's own output.
        out = self.run_ok("plan", "-c", "demo", "--module", "product")
        self.assertIn("apply would refuse this plan: it deletes what Terraform manages, which "
                      "needs --allow-replace ADDRESS for each of these:\n", out)
        self.assertIn("  %s: replace (replace_because_cannot_update: triggers_replace)\n" % SERVER,
                      out[out.index("apply would refuse"):])
        self.assertNotIn("Saved the plan", out)
        self.assertEqual(self.state(), before)

        # Allowed, for exactly the addresses listed: the server is replaced. Held in the new
        # server's creation, the run shows where its saved plan is: in a directory of its own
        # that nobody else can read.
        allow = [a for address, _ in listed for a in ("--allow-replace", address)]
        gate = os.path.join(self.tmp, "gate")
        p = self.start_qvex("apply", "-c", "demo", *allow,
                            env={"QVEX_SIM_GATE": "qvex:create:" + gate})
        try:
            deadline = time.monotonic() + 120
            while not os.path.exists(gate + ".reached"):
                self.assertIsNone(p.poll())
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            plans = self.runs_left()
            self.assertEqual([os.path.basename(f) for f in plans], ["module.tfplan"])
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(plans[0])).st_mode), 0o700)
        finally:
            with open(gate, "w", encoding="utf-8"):
                pass
            stdout, stderr = p.communicate(timeout=300)
        out = stdout.decode() + stderr.decode()
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("Apply complete!", out)
        after = live_product_instances(self.sim)
        self.assertEqual(len(after), 1)
        self.assertNotEqual(after, servers)
        self.assertEqual(self.runs_left(), [])

        self.run_ok("destroy", "-c", "demo")
        self.assertEqual(live_product_instances(self.sim), [])
        self.assertEqual(iam_objects(self.sim), set())

    def test_an_interrupt_during_the_apply_of_the_checked_plan_keeps_the_state(self):
        self.run_ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                    self.modules)
        self.precheck("demo-key")
        self.run_ok("apply", "-c", "demo")
        self.precheck("other-key")
        r = self.run_qvex("apply", "-c", "demo", timeout=300)
        listed = re.findall(r"^  (\S+): replace", r.stdout.decode() + r.stderr.decode(), re.M)
        self.assertTrue(listed)
        allow = [a for address in listed for a in ("--allow-replace", address)]

        # Ctrl-C while the new server is being made: Terraform stops and saves what it did.
        gate = os.path.join(self.tmp, "gate")
        p = self.start_qvex("apply", "-c", "demo", *allow,
                            env={"QVEX_SIM_GATE": "qvex:create:" + gate})
        deadline = time.monotonic() + 120
        while not os.path.exists(gate + ".reached"):
            self.assertIsNone(p.poll())
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        interrupt_group(p)
        with open(gate, "w", encoding="utf-8"):
            pass
        stdout, stderr = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 1, stdout.decode() + stderr.decode())
        self.assertEqual(self.runs_left(), [])
        state = json.loads(self.state())
        self.assertTrue(state["resources"])
        self.assertFalse(os.path.exists(os.path.join(self.product,
                                                     ".terraform.tfstate.lock.info")))

        # The next apply (the interrupted create is tainted, so it may be replaced) finishes.
        self.run_ok("apply", "-c", "demo", *allow)
        self.assertEqual(len(live_product_instances(self.sim)), 1)
        self.run_ok("destroy", "-c", "demo")
        self.assertEqual(live_product_instances(self.sim), [])
