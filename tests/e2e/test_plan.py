"""plan through the built binary with the real terraform on the simulated modules: what apply or
destroy would change, shown without changing anything, and the modules that have nothing to plan
yet."""

import os
import re
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import SimulatedCluster, SimulatedSandbox

from aws_objects import live_product_instances

SIM = SimulatedCluster("plan")


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


class Plan(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.copy_kubeconfig()
        self.use_simulated_modules()
        self.product_dir = os.path.join(self.config_root, "demo", "qvex.state")

    def qvex(self, *args):
        """Exit status and output, without the colours of Terraform's streamed lines."""
        r = self.run_qvex(*args, timeout=300)
        return r.returncode, re.sub(r"\x1b\[[0-9;]*m", "", r.stdout.decode())

    def state_files(self):
        return sorted(f for f in os.listdir(self.product_dir) if f.startswith("terraform.tfstate"))

    def test_plans_show_what_apply_and_destroy_would_change_and_change_nothing(self):
        status, out = self.qvex("precheck", "-c", "demo", "--region", "us-east-1",
                                "--ssh-key-pair-name", "demo-key", "--module-src-dir",
                                self.modules)
        self.assertEqual(status, 0, out)

        status, out = self.qvex("plan", "-c", "demo")
        self.assertEqual(status, 0, out)
        self.assertTrue(out.startswith(
            "Initializing Q-Vex configs, modules, etc...\n"
            f"Planning the changes of the product module at {self.product_dir}...\n"), out)
        self.assertIn("Terraform has been successfully initialized!", out)
        self.assertIn("Plan: 2 to add, 0 to change, 0 to destroy.", out)
        self.assertIn("# module.qvex.terraform_data.mgmt_server will be created", out)
        # Nothing was made, nothing was recorded.
        self.assertEqual(live_product_instances(self.sim), [])
        self.assertEqual(self.state_files(), [])

        status, out = self.qvex("apply", "-c", "demo")
        self.assertEqual(status, 0, out)
        self.addCleanup(self.qvex, "destroy", "-c", "demo")
        instances = live_product_instances(self.sim)
        self.assertEqual(len(instances), 1)
        with open(os.path.join(self.product_dir, "terraform.tfstate"), "rb") as f:
            state = f.read()

        status, out = self.qvex("plan", "-c", "demo")
        self.assertEqual(status, 0, out)
        self.assertIn("No changes.", out)

        status, out = self.qvex("plan", "-c", "demo", "--destroy")
        self.assertEqual(status, 0, out)
        self.assertIn(f"Planning the removal of the product module at {self.product_dir}...\n",
                      out)
        self.assertIn("Plan: 0 to add, 0 to change, 2 to destroy.", out)
        self.assertIn("# module.qvex.terraform_data.mgmt_server will be destroyed", out)
        self.assertEqual(live_product_instances(self.sim), instances)
        with open(os.path.join(self.product_dir, "terraform.tfstate"), "rb") as f:
            self.assertEqual(f.read(), state)

    def test_modules_without_configuration_and_unknown_modules(self):
        cases = [
            ([], "the product module at \"{d}/qvex.state\" has no Terraform configuration yet; "
                 "precheck (or create-standalone) writes it"),
            (["--module", "iam"], "the iam module at \"{d}/qvex-iam.state\" has no Terraform "
                                  "configuration yet; apply-iam writes it"),
            (["--module=autoscaler", "--destroy"],
             "the autoscaler module at \"{d}/qkarpenter.state\" has no Terraform configuration "
             "yet; eksconfig writes it"),
            (["--module", "infra-eks"], "the infra-eks module at \"{d}/infra-k8s.state\" has no "
                                        "Terraform configuration yet; create-standalone writes it"),
        ]
        d = os.path.join(self.config_root, "demo")
        for extra, message in cases:
            status, out = self.qvex("plan", "-c", "demo", *extra)
            self.assertEqual(status, 1, (extra, out))
            self.assertTrue(out.endswith(
                "Error: failed to run plan command: " + message.format(d=d) + "\n"), out)
            # Terraform never ran: no module directory was initialised.
            for m in os.listdir(d):
                self.assertFalse(os.path.exists(os.path.join(d, m, ".terraform")), m)

        status, out = self.qvex("plan", "-c", "demo", "--module", "qvex")
        self.assertEqual(status, 1, out)
        self.assertTrue(out.endswith('Error: unsupported module "qvex": choose one of product, '
                                     'iam, autoscaler, infra-eks\n'), out)


if __name__ == "__main__":
    unittest.main()
