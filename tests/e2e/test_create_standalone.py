"""create-standalone through the built binary with the real terraform on the four simulated
modules, moto and the fake Kubernetes API server: the whole sequence, the kubeconfig entry, the
listing with the password masked, re-runs with and without --override-existing-params, and the
checks of a first run's options."""

import json
import os
import subprocess
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import (KUBECONFIG, WARN_ICON, SimulatedCluster, SimulatedSandbox,
                     interrupt_group)

from aws_objects import live_bucket_keys
from precheck_env import aws_auth, ebs_csi_node

SIM = SimulatedCluster("standalone")
STACK = "stack1"


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


class CreateStandaloneCase(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.use_simulated_modules()
        self.kubeconfig = os.path.join(self.home, ".kube", "config")
        self.stack_dir = os.path.join(self.config_root, STACK)
        self.infra_tf = os.path.join(self.stack_dir, "infra-k8s.state", "main.tf")
        self.fake_api("POST", "/_fake/objects", [ebs_csi_node(), aws_auth()])

    def create(self, *extra, stack=STACK, options=None):
        args = options if options is not None else [
            "--vpc-cidr", "10.50.0.0/16", "--ssh-key-pair-name", "stack-key"]
        r = self.run_qvex("create-standalone", "-c", stack, "--region", "us-east-1",
                          "--module-src-dir", self.modules, *args, *extra, timeout=580)
        return r.returncode, r.stdout.decode()

    def module_files(self):
        out = {}
        for d in sorted(os.listdir(self.stack_dir)):
            path = os.path.join(self.stack_dir, d, "main.tf")
            if os.path.exists(path):
                with open(path, "rb") as f:
                    out[d] = f.read()
        return out

    def terraform_output(self, module, stack=STACK):
        r = subprocess.run([os.path.join(self.bin, "terraform"), "-chdir=" + os.path.join(
                            self.config_root, stack, module), "output", "-json"],
                           env=self.env, capture_output=True, check=True, timeout=120)
        return json.loads(r.stdout)

    def eks_clusters(self):
        import boto3  # pylint: disable=import-outside-toplevel
        env = self.sim.client_env()
        eks = boto3.client("eks", region_name="us-east-1", endpoint_url=env["AWS_ENDPOINT_URL"],
                           aws_access_key_id="testing", aws_secret_access_key="testing")
        return eks.list_clusters()["clusters"]

    @staticmethod
    def listing(out):
        return out[out.index("Q-Vex Management Server\n"):]


class CreateStandalone(CreateStandaloneCase):
    def test_a_stack_from_nothing_then_re_runs(self):
        status, out = self.create()
        self.addCleanup(self.run_qvex, "destroy", "-c", STACK, timeout=580)
        self.assertEqual(status, 0, out)

        # The steps in order, Terraform's own lines and the reports skipped.
        steps = [
            f'Initializing Q-Vex configs, modules, etc. for standalone stack "{STACK}"...\n',
            "Provisioning k8s environment in us-east-1...\n",
            f"kubeconfig file written to {self.kubeconfig}\n",
            "Installing Q-Vex IAM resources (trial 1)...\n",
            "Updating EKS token...\nReading infra-eks module's outputs...\n"
            f"Assessing environment of '{STACK}' (us-east-1)...\n",
            "Updating EKS token...\nReading infra-eks module's outputs...\n",
            f"Configuring EKS cluster '{STACK}'...\nUpdating EKS token...\n"
            "Reading infra-eks module's outputs...\nConfiguring Q-Vex IAM authentication...\n",
            "Installing Karpenter...\n",
            "Q-Vex IAM Roles\n",
            "Q-Vex Management Server\n----------------------\n",
        ]
        at = 0
        for step in steps:
            found = out.find(step, at)
            self.assertGreaterEqual(found, 0, f"{step!r} after position {at} in:\n{out}")
            at = found + len(step)

        # The listing: sorted, the password masked, and the password nowhere at all.
        outputs = self.terraform_output("qvex.state")
        password = outputs["qvex_console_admin_password"]["value"]
        self.assertTrue(outputs["qvex_console_admin_password"]["sensitive"])
        listing = self.listing(out).splitlines()[2:]
        self.assertEqual([l.split(" = ")[0] for l in listing], sorted(outputs))
        self.assertIn("qvex_console_admin_password = <sensitive>", listing)
        self.assertIn("is_standalone_flow = true", listing)
        self.assertIn("eks_cluster_name = " + STACK, listing)
        self.assertNotIn(password, out)
        self.assertNotIn(password, self.read_log())

        # The kubeconfig entry works for kubectl as it is.
        r = subprocess.run(["kubectl", "--kubeconfig", self.kubeconfig, "get", "daemonsets",
                            "-n", "kube-system", "-o", "name"],
                           capture_output=True, timeout=60, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"daemonset.apps/crv-aws-node", r.stdout)

        # plan on the stack renews the kubeconfig entry first (a missing file included: plan
        # needs no cluster client of its own), then finds nothing to change.
        os.remove(self.kubeconfig)
        r = self.run_qvex("plan", "-c", STACK, "--module", "infra-eks", timeout=300)
        planned = "".join(l for l in r.stdout.decode().splitlines(keepends=True)
                          if not l.startswith("{"))
        self.assertEqual(r.returncode, 0, planned)
        self.assertTrue(planned.startswith(
            "Initializing Q-Vex configs, modules, etc...\nUpdating EKS token...\n"
            "Reading infra-eks module's outputs...\nPlanning the changes of the infra-eks module "
            f"at {os.path.join(self.stack_dir, 'infra-k8s.state')}...\n"), planned)
        self.assertIn("No changes.", planned)
        self.assertTrue(os.path.isfile(self.kubeconfig))

        # Second run: nothing rewritten, every module applied again, the same listing.
        files = self.module_files()
        self.assertEqual(sorted(files), ["infra-k8s.state", "qkarpenter.state", "qvex-iam.state",
                                         "qvex.state"])
        status, again = self.create(options=[])
        self.assertEqual(status, 0, again)
        self.assertEqual(self.module_files(), files)
        self.assertEqual(again.count("Apply complete!"), 3, again)  # infra, product, autoscaler
        self.assertEqual(self.listing(again), self.listing(out))

        # With --override-existing-params and a new CIDR, the file changes before Terraform runs,
        # and the plan that would replace the stack is refused: the stack stays as it is (the
        # simulated module is told to fail too, should the guard let it through).
        self.env["QVEX_SIM_FAIL"] = "infra-eks:create"
        status, failed = self.create("--override-existing-params", options=[
            "--vpc-cidr", "10.60.0.0/16", "--ssh-key-pair-name", "stack-key"])
        del self.env["QVEX_SIM_FAIL"]
        with open(self.infra_tf, encoding="utf-8") as f:
            self.assertIn('vpc_cidr = "10.60.0.0/16"', f.read())
        self.assertEqual(status, 1, failed)
        self.assertIn('the plan of module "infra-k8s" would delete what Terraform manages, so '
                      "nothing was changed:\n", failed)
        self.assertNotIn("create failed on purpose", failed)

    def test_a_destroy_whose_infra_step_failed_is_finished_by_the_re_run(self):
        stack = "stack2"  # the moto and API server of this module are shared with other tests
        status, out = self.create(stack=stack)
        self.addCleanup(self.run_qvex, "destroy", "-c", stack, timeout=580)
        self.assertEqual(status, 0, out)
        # The product module goes first, and its outputs told the flow: the re-run the failure
        # advises must still know the stack.
        self.env["QVEX_SIM_FAIL"] = "infra-eks:destroy"
        r = self.run_qvex("destroy", "-c", stack, timeout=580)
        del self.env["QVEX_SIM_FAIL"]
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("qvex-sim infra-eks: destroy failed on purpose", out)
        self.assertIn("Try re-running the 'destroy' command.\n", out)
        self.assertEqual(self.terraform_output("qvex.state", stack), {})
        # Terraform drops the stack's outputs before its failed step, but the stack stays.
        self.assertEqual(self.terraform_output("infra-k8s.state", stack), {})
        self.assertIn(stack, self.eks_clusters())

        r = self.run_qvex("destroy", "-c", stack, timeout=580)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("Destroy complete! Resources: 1 destroyed.", out)
        self.assertFalse(os.path.exists(os.path.join(self.config_root, stack)))
        self.assertNotIn(stack, self.eks_clusters())

    def test_a_first_run_checks_its_options_before_writing_anything(self):
        cases = [
            ([], [f"{WARN_ICON} vpc-cidr is required",
                  f"{WARN_ICON} ssh-key-pair-name is required"]),
            (["--vpc-cidr", "10.0.0.0/16"], [f"{WARN_ICON} ssh-key-pair-name is required"]),
            (["--ssh-key-pair-name", "k"], [f"{WARN_ICON} vpc-cidr is required"]),
        ]
        for options, violations in cases:
            with self.subTest(options=options):
                status, out = self.create(stack="fresh", options=options)
                self.assertEqual(status, 1, out)
                self.assertTrue(out.endswith(
                    "Error: failed to apply the infra-eks module: failed to validate standalone "
                    "flow's arguments: " + "\n".join(violations) + "\n"), out)
                self.assertEqual(os.listdir(os.path.join(self.config_root, "fresh",
                                                         "infra-k8s.state")), [])

        status, out = self.create("--environment", "prod", stack="fresh")
        self.assertEqual(status, 1, out)
        self.assertTrue(out.endswith(
            "Error: failed to apply the infra-eks module: unsupported environment: prod\n"), out)
        self.assertEqual(os.listdir(os.path.join(self.config_root, "fresh", "infra-prod.state")),
                         [])


class CreateStandaloneInterrupted(SimulatedSandbox):
    """With the fake terraform, which can wait for the interrupt on demand."""

    simulation = SIM

    def test_an_interrupt_during_the_infra_apply_ends_with_that_steps_chain(self):
        infra = os.path.join(self.config_root, STACK, "infra-k8s.state")
        os.makedirs(infra)
        with open(os.path.join(infra, "fake-tf.json"), "w", encoding="utf-8") as f:
            json.dump({"apply": {"steps": [{"wait_for_signal": {"pause": 0.5}}]}}, f)
        proc = self.start_qvex("create-standalone", "-c", STACK, "--region", "us-east-1",
                               "--vpc-cidr", "10.70.0.0/16", "--ssh-key-pair-name", "k")
        seen = self.read_until(proc)
        interrupt_group(proc)
        out, _ = proc.communicate(timeout=60)
        text = (seen + out).decode()
        self.assertEqual(proc.returncode, 1, text)
        self.assertTrue(text.endswith(
            "Error: failed to apply the infra-eks module: failed to apply the Terraform module "
            f"\"{infra}\": failed to stream apply command's output: failed to wait for command "
            "to execute: context canceled\n"), text)
        self.assertNotIn("kubeconfig file written to", text)
        # The module file stays for the next run, which applies it again.
        self.assertTrue(os.path.isfile(os.path.join(infra, "main.tf")))


if __name__ == "__main__":
    unittest.main()


class CreateStandaloneInAStore(CreateStandaloneCase):
    """A stack kept in a state store, removed by a second operator with a HOME of their own."""

    def test_a_stack_in_a_store_is_destroyed_from_another_home(self):
        import boto3  # pylint: disable=import-outside-toplevel
        s3 = boto3.client("s3", endpoint_url=self.sim.aws_endpoint, region_name="us-east-1",
                          aws_access_key_id="testing", aws_secret_access_key="testing")
        s3.create_bucket(Bucket="stack-store")

        def objects():
            listed = s3.list_objects_v2(Bucket="stack-store").get("Contents", [])
            return sorted(o["Key"] for o in listed)

        def remove_bucket():
            for key in objects():
                s3.delete_object(Bucket="stack-store", Key=key)
            s3.delete_bucket(Bucket="stack-store")
        self.addCleanup(remove_bucket)

        stack = "stack3"  # the moto and API server of this module are shared with other tests
        self.addCleanup(self.run_qvex, "destroy", "-c", stack, timeout=580)
        status, out = self.create("--state-store", "s3://stack-store", stack=stack)
        self.assertEqual(status, 0, out)
        self.assertIn("qvex/stack3/infra-k8s.tfstate", objects())
        self.assertIn("qvex/stack3/infra-k8s/main.tf", objects())
        self.assertFalse(os.path.exists(os.path.join(self.config_root, stack, "infra-k8s.state",
                                                     "terraform.tfstate")))
        self.assertIn(stack, self.eks_clusters())

        # The second operator: the store by variable, a kubeconfig of their own, the stack's entry
        # added to it from the shared state, then the destroy.
        other = {"HOME": os.path.join(self.tmp, "other-home"),
                 "QVEX_STATE_STORE": "s3://stack-store"}
        os.makedirs(os.path.join(other["HOME"], ".kube"))
        with open(os.path.join(other["HOME"], ".kube", "config"), "w", encoding="utf-8") as f:
            f.write(KUBECONFIG)
        r = self.run_qvex("update-kubeconfig", "-c", stack, env=other, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        r = self.run_qvex("destroy", "-c", stack, env=other, timeout=580)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out + r.stderr.decode())
        self.assertEqual(live_bucket_keys(s3, "stack-store"), [])
        self.assertNotIn(stack, self.eks_clusters())
        self.assertFalse(os.path.exists(os.path.join(other["HOME"], ".qvex", stack)))
