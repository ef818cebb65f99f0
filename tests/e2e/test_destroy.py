"""destroy through the built binary against moto and the fake Kubernetes API server, with the fake
terraform: the module order, the skip lines, failures that leave the cluster directory in place,
the Corvane CNI DaemonSet, and an infra-eks state that must not be lost."""

import json
import os
import shutil
import ssl
import tempfile
import unittest
import urllib.request

from harness import Sandbox
from precheck_env import PrecheckEnv

SHARED = {}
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
    d = tempfile.mkdtemp(prefix="qvex-destroy-env-")
    SHARED["dir"] = d
    SHARED["sim"] = PrecheckEnv(d)


def tearDownModule():
    if "sim" in SHARED:
        SHARED["sim"].stop()
    shutil.rmtree(SHARED.get("dir", ""), ignore_errors=True)


def fake_api(method, path, body=None):
    sim = SHARED["sim"]
    ctx = ssl.create_default_context(cafile=sim.ca_file)
    req = urllib.request.Request(sim.kube_server + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=ctx) as r:
        data = r.read()
    return json.loads(data) if data else None


def daemon_sets():
    items = fake_api("GET", "/_fake/objects")["items"]
    return sorted(o["metadata"]["name"] for o in items if o["kind"] == "DaemonSet")


class DestroyCase(Sandbox):
    def setUp(self):
        super().setUp()
        self.env.update(SHARED["sim"].client_env())
        kube = os.path.join(self.home, ".kube")
        os.makedirs(kube)
        shutil.copy(SHARED["sim"].kubeconfig, os.path.join(kube, "config"))
        self.cluster_dir = os.path.join(self.config_root, "demo")
        fake_api("POST", "/_fake/objects", [CRV_AWS_NODE])
        self.addCleanup(lambda: fake_api("POST", "/_fake/objects", [CRV_AWS_NODE]))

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

    def calls(self, command=None):
        if not os.path.exists(self.tf_log):
            return []
        with open(self.tf_log, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
        return [c for c in calls if command is None or c["command"] == command]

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
        self.assertEqual(self.calls("destroy"), [])
        # The cluster is known to EKS: the Corvane CNI DaemonSet is gone, the AWS one stays.
        self.assertEqual(daemon_sets(), ["aws-node"])

    def test_every_applied_module_is_destroyed_in_order_with_the_refresh_option(self):
        for m in MODULES:
            self.applied(m)
        status, out = self.destroy("--refresh=false")
        self.assertEqual(status, 0, out)
        destroys = self.calls("destroy")
        self.assertEqual([c["dir"] for c in destroys], [self.module(m) for m in MODULES])
        for c in destroys:
            self.assertEqual(c["args"][-1], "-refresh=false")
        self.assertEqual([c["command"] for c in self.calls()],
                         ["output"] + ["plan", "destroy"] * 3)
        self.assertFalse(os.path.exists(self.cluster_dir))

    def test_a_failing_module_keeps_the_directory_and_the_others_are_still_destroyed(self):
        self.applied("qvex.state")
        self.applied("qvex-iam.state", {"destroy": {"steps": [{"err": "Error: still in use"}],
                                                    "exit": 1}})
        self.applied("qkarpenter.state")
        status, out = self.destroy()
        self.assertEqual(status, 1, out)
        self.assertEqual([c["dir"] for c in self.calls("destroy")],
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
        self.assertEqual([c["dir"] for c in self.calls("destroy")],
                         [self.module("qkarpenter.state")])
        self.assertTrue(os.path.isdir(self.cluster_dir))

    def test_a_cluster_eks_does_not_know_leaves_kubernetes_alone(self):
        cluster_dir = os.path.join(self.config_root, "gone")
        self.cluster_dir = cluster_dir
        self.applied("qvex.state")
        status, out = self.destroy(cluster="gone")
        self.assertEqual(status, 0, out)
        self.assertEqual(daemon_sets(), ["aws-node", "crv-aws-node"])
        self.assertEqual([c["dir"] for c in self.calls("destroy")], [self.module("qvex.state")])
        self.assertFalse(os.path.exists(cluster_dir))

    def test_a_crv_cni_daemon_set_already_gone_is_no_failure(self):
        items = [o for o in fake_api("GET", "/_fake/objects")["items"]
                 if o["metadata"]["name"] != "crv-aws-node"]
        fake_api("DELETE", "/_fake/objects")
        fake_api("POST", "/_fake/objects", items)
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
        self.assertEqual([c["dir"] for c in self.calls("destroy")],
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


if __name__ == "__main__":
    unittest.main()
