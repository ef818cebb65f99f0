"""destroy through the built binary against moto and the fake Kubernetes API server, with the fake
terraform: the module order, the skip lines, failures that leave the cluster directory in place,
the Corvane CNI DaemonSet, and an infra-eks state that must not be lost."""

import json
import os
import shutil
import subprocess
import time
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import SimulatedCluster, SimulatedSandbox, terraform_processes

from aws_objects import iam_objects, live_product_instances, remove_iam_objects

SIM = SimulatedCluster("destroy")
CRV_AWS_NODE = {
    "apiVersion": "apps/v1", "kind": "DaemonSet",
    "metadata": {"name": "crv-aws-node", "namespace": "kube-system",
                 "labels": {"k8s-app": "crv-aws-node"}},
    "spec": {"selector": {"matchLabels": {"k8s-app": "crv-aws-node"}},
             "template": {"metadata": {"labels": {"k8s-app": "crv-aws-node"}},
                          "spec": {"containers": [{"name": "aws-node", "image": "crv/cni:1"}]}}},
}
MODULES = ("qvex.state", "qvex-iam.state", "qkarpenter.state")


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


def boto3_client(service):
    import boto3  # pylint: disable=import-outside-toplevel
    sim = SIM.sim
    return boto3.client(service, endpoint_url=sim.aws_endpoint, region_name=sim.region,
                        aws_access_key_id="testing", aws_secret_access_key="testing")


def daemon_sets():
    items = SIM.fake_api("GET", "/_fake/objects")["items"]
    return sorted(o["metadata"]["name"] for o in items if o["kind"] == "DaemonSet")


class DestroyCase(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.copy_kubeconfig()
        self.cluster_dir = os.path.join(self.config_root, "demo")
        self.fake_api("POST", "/_fake/objects", [CRV_AWS_NODE])
        self.addCleanup(self.fake_api, "POST", "/_fake/objects", [CRV_AWS_NODE])

    def module(self, name):
        return os.path.join(self.cluster_dir, name)

    def applied(self, name, control=None):
        """A module directory as an applied module leaves it (for the fake terraform)."""
        d = self.module(name)
        os.makedirs(os.path.join(d, ".terraform"), exist_ok=True)
        with open(os.path.join(d, "main.tf"), "w", encoding="utf-8") as f:
            f.write('module "m" {\n  source = "/nowhere"\n}\n')
        with open(os.path.join(d, "fake-tf-state.json"), "w", encoding="utf-8") as f:
            json.dump({}, f)
        if control:
            with open(os.path.join(d, "fake-tf.json"), "w", encoding="utf-8") as f:
                json.dump(control, f)

    def destroy(self, *extra, cluster="demo"):
        r = self.run_qvex("destroy", "--cluster", cluster, *extra)
        return r.returncode, r.stdout.decode()


class Destroy(DestroyCase):
    def test_never_applied_modules_are_skipped_and_the_directory_goes(self):
        os.makedirs(self.module("qvex.state"))
        with open(os.path.join(self.module("qvex.state"), "main.tf"), "w") as f:
            f.write('module "qvex" {\n  source = "/nowhere"\n}\n')
        status, out = self.destroy()
        self.assertEqual(status, 0, out)
        q, i, k = (self.module(m) for m in MODULES)
        self.assertEqual(out, "Initializing Q-Vex configs, modules, etc...\n"
                              f"Removing Q-Vex Terraform modules at {self.cluster_dir}...\n"
                              f"Module \"{q}\" isn't applied. Skipping.\n"
                              f"Module \"{i}\" doesn't exist. Skipping.\n"
                              f"Module \"{k}\" doesn't exist. Skipping.\n")
        self.assertFalse(os.path.exists(self.cluster_dir))
        self.assertEqual(self.terraform_calls("destroy"), [])
        # The cluster is known to EKS: the Corvane CNI DaemonSet is gone, the AWS one stays.
        self.assertEqual(daemon_sets(), ["aws-node"])

    def test_every_applied_module_is_destroyed_in_order_with_the_refresh_option(self):
        for m in MODULES:
            self.applied(m)
        status, out = self.destroy("--refresh=false")
        self.assertEqual(status, 0, out)
        destroys = self.terraform_calls("destroy")
        self.assertEqual([c["dir"] for c in destroys], [self.module(m) for m in MODULES])
        for c in destroys:
            self.assertEqual(c["args"][-1], "-refresh=false")
        self.assertEqual([c["command"] for c in self.terraform_calls()],
                         ["output"] + ["plan", "destroy"] * 3)
        self.assertFalse(os.path.exists(self.cluster_dir))

    def test_a_failing_module_keeps_the_directory_and_the_others_are_still_destroyed(self):
        self.applied("qvex.state")
        self.applied("qvex-iam.state", {"destroy": {"steps": [{"err": "Error: still in use"}],
                                                    "exit": 1}})
        self.applied("qkarpenter.state")
        status, out = self.destroy()
        self.assertEqual(status, 1, out)
        self.assertEqual([c["dir"] for c in self.terraform_calls("destroy")],
                         [self.module(m) for m in MODULES])
        self.assertIn("Error: still in use\n", out)
        self.assertTrue(out.endswith(
            "Terraform didn't exit cleanly. Some resources may still exist. Try re-running the "
            "'destroy' command.\n"
            "Error: failed to destroy : failed to stream destroy command's output: failed to wait "
            "for command to execute: exit status 1\n"), out)
        # Every module directory and state stays for a second attempt.
        for m in MODULES:
            self.assertTrue(os.path.isfile(os.path.join(self.module(m), "main.tf")), m)
        self.assertTrue(os.path.exists(os.path.join(self.module("qvex-iam.state"),
                                                    "fake-tf-state.json")))

    def test_a_failing_plan_is_reported_without_a_line_break_and_collected(self):
        self.applied("qvex.state", {"plan": {"steps": [{"err": "Error: state locked"}],
                                             "exit": 1}})
        self.applied("qkarpenter.state")
        status, out = self.destroy()
        self.assertEqual(status, 1, out)
        tf = os.path.join(self.bin, "terraform")
        q, i = self.module("qvex.state"), self.module("qvex-iam.state")
        plan_error = (f"failed to execute command \"{tf} -chdir={q} plan -input=false\": "
                      "Error: state locked\n: exit status 1")
        self.assertIn(f"Failed to run the terraform plan: {plan_error}Module \"{i}\" doesn't "
                      "exist. Skipping.\n", out)
        self.assertTrue(out.endswith(f"Error: failed to destroy : {plan_error}\n"), out)
        self.assertEqual([c["dir"] for c in self.terraform_calls("destroy")],
                         [self.module("qkarpenter.state")])
        self.assertTrue(os.path.isdir(self.cluster_dir))

    def test_a_cluster_eks_does_not_know_leaves_kubernetes_alone(self):
        cluster_dir = os.path.join(self.config_root, "gone")
        self.cluster_dir = cluster_dir
        self.applied("qvex.state")
        status, out = self.destroy(cluster="gone")
        self.assertEqual(status, 0, out)
        self.assertEqual(daemon_sets(), ["aws-node", "crv-aws-node"])
        self.assertEqual([c["dir"] for c in self.terraform_calls("destroy")],
                         [self.module("qvex.state")])
        self.assertFalse(os.path.exists(cluster_dir))

    def test_a_crv_cni_daemon_set_already_gone_is_no_failure(self):
        items = [o for o in self.fake_api("GET", "/_fake/objects")["items"]
                 if o["metadata"]["name"] != "crv-aws-node"]
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", items)
        status, out = self.destroy()
        self.assertEqual(status, 0, out)
        self.assertEqual(daemon_sets(), ["aws-node"])

    def test_an_infra_eks_state_with_resources_keeps_the_directory(self):
        # A standalone stack whose creation stopped before the product module was applied reads
        # as the existing-cluster flow; its VPC and EKS cluster live on in this state.
        self.applied("qvex-iam.state")
        infra = self.module("infra-k8s.state")
        os.makedirs(infra)
        with open(os.path.join(infra, "terraform.tfstate"), "w", encoding="utf-8") as f:
            json.dump({"version": 4, "resources": [
                {"mode": "managed", "type": "terraform_data", "name": "eks",
                 "instances": [{"attributes": {"id": "x"}}]}]}, f)
        status, out = self.destroy()
        self.assertEqual(status, 1, out)
        self.assertEqual([c["dir"] for c in self.terraform_calls("destroy")],
                         [self.module("qvex-iam.state")])
        self.assertNotIn("Terraform didn't exit cleanly", out)
        self.assertTrue(out.endswith(
            f"Error: failed to destroy : the infra-eks module at \"{infra}\" still holds "
            "Terraform state, so the stack's VPC and EKS cluster may still exist; the cluster "
            f"directory is kept. Remove them with: terraform -chdir={infra} destroy "
            "-auto-approve\n"), out)
        self.assertTrue(os.path.isfile(os.path.join(infra, "terraform.tfstate")))

        # Once that state lists nothing any more, the directory goes.
        with open(os.path.join(infra, "terraform.tfstate"), "w", encoding="utf-8") as f:
            json.dump({"version": 4, "resources": []}, f)
        status, out = self.destroy()
        self.assertEqual(status, 0, out)
        self.assertFalse(os.path.exists(self.cluster_dir))


class DestroyWithTerraform(DestroyCase):
    """The whole installation with the real terraform on the simulated modules (tests/modules),
    then destroy: every simulated object gone, and the cluster directory with it."""

    def setUp(self):
        super().setUp()
        self.archives = self.use_simulated_modules()

    def terraform(self, module_dir, *args):
        e = dict(self.env)
        r = subprocess.run([os.path.join(self.bin, "terraform"), "-chdir=" + module_dir, *args],
                           env=e, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                           check=False)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        return r.stdout.decode()

    def install_everything(self):
        sim = self.sim
        self.addCleanup(remove_iam_objects(sim))
        r = self.run_qvex("apply-iam", "-c", "demo", "--region", "us-east-1",
                          "--module-src-dir", self.modules, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout)
        r = self.run_qvex("precheck", "-c", "demo", "--region", "us-east-1",
                          "--ssh-key-pair-name", "demo-key", "--module-src-dir", self.modules)
        self.assertEqual(r.returncode, 0, r.stdout)
        r = self.run_qvex("apply", "-c", "demo", timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout)
        # The autoscaler module as eksconfig writes it, from the product module's outputs.
        outputs = json.loads(self.terraform(self.module("qvex.state"), "output", "-json"))
        karpenter = self.module("qkarpenter.state")
        with open(os.path.join(karpenter, "main.tf"), "w", encoding="utf-8") as f:
            f.write('module "qkarpenter" {\n'
                    f'  source = "{self.archives["qkarpenter"]}"\n'
                    '  eks_cluster_name = "demo"\n'
                    f'  environment = "{outputs["environment"]["value"]}"\n'
                    '  qvex_mgmt_server_private_ip = '
                    f'"{outputs["qvex_mgmt_server_private_ip"]["value"]}"\n'
                    '}\n')
        self.terraform(karpenter, "init", "-upgrade")
        self.terraform(karpenter, "apply", "-auto-approve")

        self.assertEqual(iam_objects(sim), {"role/controller", "role/worker",
                                            "profile/controller", "profile/worker"})
        self.assertEqual(len(live_product_instances(sim)), 1)
        self.assertIn("qkarpenter-crv", [o["metadata"]["name"] for o in
                                         self.fake_api("GET", "/_fake/objects")["items"]])

    def test_an_installation_is_removed_whole(self):
        self.install_everything()
        status, out = self.destroy()
        self.assertEqual(status, 0, out)
        self.assertEqual(out.count("Destroy complete!"), 3, out)
        sim = self.sim
        self.assertEqual(iam_objects(sim), set())
        self.assertEqual(live_product_instances(sim), [])
        names = [o["metadata"]["name"] for o in self.fake_api("GET", "/_fake/objects")["items"]]
        self.assertNotIn("qkarpenter-crv", names)
        self.assertNotIn("crv-aws-node", names)
        self.assertIn("aws-node", names)
        self.assertFalse(os.path.exists(self.cluster_dir))


    def test_a_module_whose_destroy_fails_keeps_its_objects_and_the_directory(self):
        self.install_everything()
        self.env["QVEX_SIM_FAIL"] = "qvex-iam:destroy"
        status, out = self.destroy()
        self.assertEqual(status, 1, out)
        self.assertIn("qvex-sim qvex-iam: destroy failed on purpose", out)
        self.assertIn("Terraform didn't exit cleanly. Some resources may still exist. Try "
                      "re-running the 'destroy' command.\nError: failed to destroy : ", out)
        sim = self.sim
        self.assertEqual(live_product_instances(sim), [])
        self.assertEqual(len(iam_objects(sim)), 4)
        names = [o["metadata"]["name"] for o in self.fake_api("GET", "/_fake/objects")["items"]]
        self.assertNotIn("qkarpenter-crv", names)
        for m in MODULES:
            self.assertTrue(os.path.isfile(os.path.join(self.module(m), "terraform.tfstate")), m)

        # The second attempt finishes the job.
        del self.env["QVEX_SIM_FAIL"]
        status, out = self.destroy()
        self.assertEqual(status, 0, out)
        self.assertEqual(iam_objects(sim), set())
        self.assertFalse(os.path.exists(self.cluster_dir))

    def test_a_module_whose_terraform_cache_is_gone_is_initialised_and_destroyed(self):
        # .terraform is a cache: cleaned to free space, left out of backups, not copied along.
        self.install_everything()
        sim = self.sim
        q = self.module("qvex.state")
        shutil.rmtree(os.path.join(q, ".terraform"))
        # Without its module archive, the initialisation fails: the server and the directory stay.
        archive = self.archives["qvex"]
        os.rename(archive, archive + ".away")
        status, out = self.destroy()
        self.assertEqual(status, 1, out)
        self.assertIn(f'Module "{q}" isn\'t initialized but its state lists resources. '
                      "Initializing it to destroy them.\n", out)
        self.assertNotIn(f'Module "{q}" isn\'t applied. Skipping.', out)
        self.assertIn("Error: failed to destroy : ", out)
        self.assertEqual(len(live_product_instances(sim)), 1)
        self.assertTrue(os.path.isfile(os.path.join(q, "terraform.tfstate")))

        os.rename(archive + ".away", archive)
        shutil.rmtree(os.path.join(q, ".terraform"), ignore_errors=True)
        status, out = self.destroy()
        self.assertEqual(status, 0, out)
        self.assertIn(f'Module "{q}" isn\'t initialized but its state lists resources.', out)
        self.assertEqual(live_product_instances(sim), [])
        self.assertFalse(os.path.exists(self.cluster_dir))

    def test_a_state_left_in_a_module_without_configuration_keeps_the_directory(self):
        self.install_everything()
        q = self.module("qvex.state")
        os.remove(os.path.join(q, "main.tf"))
        status, out = self.destroy()
        self.assertEqual(status, 1, out)
        self.assertIn(f'Module "{q}" doesn\'t exist. Skipping.\n', out)
        self.assertTrue(out.endswith(
            f"Error: failed to destroy : the module at \"{q}\" still holds Terraform state that "
            "lists resources, so they may still exist; the cluster directory is kept. Remove them "
            f"with: terraform -chdir={q} destroy -auto-approve\n"), out)
        self.assertNotIn("Terraform didn't exit cleanly", out)
        self.assertEqual(len(live_product_instances(self.sim)), 1)
        self.assertTrue(os.path.isfile(os.path.join(q, "terraform.tfstate")))
        # With its configuration back, the module goes, and the directory with it.
        r = self.run_qvex("precheck", "-c", "demo", "--region", "us-east-1",
                          "--ssh-key-pair-name", "demo-key", "--module-src-dir", self.modules)
        self.assertEqual(r.returncode, 0, r.stdout)
        status, out = self.destroy()
        self.assertEqual(status, 0, out)
        self.assertEqual(live_product_instances(self.sim), [])

    def test_a_killed_apply_leaves_terraform_to_save_its_state(self):
        # SIGKILL of qvex-setup (the OOM killer, kill -9, a CI runner's grace period) in the
        # middle of the product module's apply.
        sim = self.sim
        self.addCleanup(remove_iam_objects(sim))
        for words in (["apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                       self.modules],
                      ["precheck", "-c", "demo", "--region", "us-east-1", "--ssh-key-pair-name",
                       "demo-key", "--module-src-dir", self.modules]):
            r = self.run_qvex(*words, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout)
        started = os.path.join(self.tmp, "provisioner-started")
        p = self.start_qvex("apply", "-c", "demo",
                            env={"QVEX_SIM_DELAY": "qvex:create:30",
                                 "QVEX_SIM_IDENTITY_LOG": started})
        deadline = time.monotonic() + 120
        while not os.path.exists(started):
            self.assertLess(time.monotonic(), deadline, "the provisioner never started")
            self.assertIsNone(p.poll())
            time.sleep(0.1)
        q = self.module("qvex.state")
        p.kill()  # qvex-setup alone; Terraform runs in a group of its own
        p.communicate()
        # Terraform, told to stop, ends by itself: state saved, lock released.
        deadline = time.monotonic() + 120
        while terraform_processes(q):
            self.assertLess(time.monotonic(), deadline, "terraform never ended")
            time.sleep(0.2)
        with open(os.path.join(q, "terraform.tfstate"), encoding="utf-8") as f:
            json.load(f)
        self.assertFalse(os.path.exists(os.path.join(q, ".terraform.tfstate.lock.info")))

        r = self.run_qvex("apply", "-c", "demo", timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(len(live_product_instances(sim)), 1)
        status, out = self.destroy()
        self.assertEqual(status, 0, out)

    def test_terraforms_own_words_mark_modules_never_configured_or_applied(self):
        r = self.run_qvex("precheck", "-c", "demo", "--region", "us-east-1",
                          "--ssh-key-pair-name", "demo-key", "--module-src-dir", self.modules)
        self.assertEqual(r.returncode, 0, r.stdout)
        status, out = self.destroy()
        self.assertEqual(status, 0, out)
        q, i, k = (self.module(m) for m in MODULES)
        self.assertTrue(out.endswith(f"Module \"{q}\" isn't applied. Skipping.\n"
                                     f"Module \"{i}\" doesn't exist. Skipping.\n"
                                     f"Module \"{k}\" doesn't exist. Skipping.\n"), out)
        self.assertFalse(os.path.exists(self.cluster_dir))


    def test_a_stack_left_by_a_stopped_creation_is_kept_until_its_own_destroy(self):
        # A standalone creation that stopped after the infra-eks module: no product outputs, so
        # the existing-cluster flow, and the stack lives only in the infra-eks state.
        infra = self.module("infra-k8s.state")
        os.makedirs(infra)
        with open(os.path.join(infra, "main.tf"), "w", encoding="utf-8") as f:
            f.write('module "qvex_infra" {\n'
                    f'  source = "{self.archives["infra-eks"]}"\n'
                    '  stack_name = "left"\n'
                    f'  aws_region = "{self.sim.region}"\n'
                    '  vpc_cidr = "10.40.0.0/16"\n'
                    '}\n')
        self.terraform(infra, "init", "-upgrade")
        self.terraform(infra, "apply", "-auto-approve")
        eks = boto3_client("eks")
        self.assertIn("left", eks.list_clusters()["clusters"])

        status, out = self.destroy(cluster="demo")
        self.assertEqual(status, 1, out)
        self.assertNotIn("Terraform didn't exit cleanly", out)
        self.assertIn(f"Error: failed to destroy : the infra-eks module at \"{infra}\" still "
                      "holds Terraform state", out)
        self.assertIn("left", eks.list_clusters()["clusters"])
        self.assertTrue(os.path.isfile(os.path.join(infra, "terraform.tfstate")))

        # The command the message gives removes the stack; then destroy finishes.
        command = out[out.index("Remove them with: ") + len("Remove them with: "):].strip()
        self.assertEqual(command, f"terraform -chdir={infra} destroy -auto-approve")
        self.terraform(infra, "destroy", "-auto-approve")
        self.assertNotIn("left", eks.list_clusters()["clusters"])
        status, out = self.destroy(cluster="demo")
        self.assertEqual(status, 0, out)
        self.assertFalse(os.path.exists(self.cluster_dir))


if __name__ == "__main__":
    unittest.main()
