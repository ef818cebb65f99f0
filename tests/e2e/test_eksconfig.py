"""eksconfig through the built binary with the real terraform on the simulated modules, moto and
the fake Kubernetes API server: aws-auth, the CNI and CSI takeover, the autoscaler module, the
report, and the standalone flow's refresh with a client rebuilt from the fresh token."""

import json
import os
import subprocess
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import FAKE_TERRAFORM, OK_ICON, WARN_ICON, SimulatedCluster, SimulatedSandbox

from aws_objects import remove_iam_objects
from precheck_env import NODE_ROLE, aws_auth, aws_node, ebs_csi_node

SIM = SimulatedCluster("eksconfig")
CONTROLLER = "arn:aws:iam::123456789012:role/demo-qvex-controller"
WORKER = "arn:aws:iam::123456789012:role/demo-qvex-worker"


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


def stored():
    """The fake API server's objects by "Kind/name"."""
    return {o["kind"] + "/" + o["metadata"]["name"]: o
            for o in SIM.fake_api("GET", "/_fake/objects")["items"]}


def affinity(ds):
    terms = (ds["spec"]["template"]["spec"]["affinity"]["nodeAffinity"]
             ["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"])
    return [(e["key"], e["operator"], e["values"]) for t in terms for e in t["matchExpressions"]]


class EKSConfigCase(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.kubeconfig = self.copy_kubeconfig()
        self.use_simulated_modules()
        self.cluster_dir = os.path.join(self.config_root, "demo")
        self.karpenter_tf = os.path.join(self.cluster_dir, "qkarpenter.state", "main.tf")
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", [aws_node(), ebs_csi_node(), aws_auth()])

    def qvex(self, *args, timeout=300):
        r = self.run_qvex(*args, timeout=timeout)
        return r.returncode, r.stdout.decode()

    def install_product(self):
        status, out = self.qvex("precheck", "-c", "demo", "--region", "us-east-1",
                                "--ssh-key-pair-name", "demo-key", "--module-src-dir",
                                self.modules)
        self.assertEqual(status, 0, out)
        status, out = self.qvex("apply", "-c", "demo")
        self.assertEqual(status, 0, out)
        self.addCleanup(self.qvex, "destroy", "-c", "demo")

    def eksconfig(self, *extra):
        return self.qvex("eksconfig", "-c", "demo", "--module-src-dir", self.modules, *extra)

    @staticmethod
    def own_lines(out):
        """The program's lines: without the JSON log entries and Terraform's streamed output."""
        return [l for l in out.splitlines() if not l.startswith("{")]


def report(iam_rows, cni_rows, karpenter="  " + OK_ICON + " Version: dev\n"
                                              "    Namespace: crvkarpenter\n"
                                              "    Ready Pods: 1/1\n"):
    return ("Q-Vex IAM Roles\n---------------\nIAM ConfigMap: kube-system/aws-auth\n" +
            "".join(iam_rows) + "CNI Nodegroup Affinity\n----------------------\n" +
            "".join(cni_rows) + "qKarpenter\n----------\n" + karpenter)


def cni_row(name, ready, operator):
    return ("  " + OK_ICON + " Name: " + name + "\n"
            "    Namespace: kube-system\n"
            "    Ready Pods: " + ready + "\n"
            "    Q-Vex node affinity:\n"
            "    - Key: eks.amazonaws.com/nodegroup\n"
            "      Operator: " + operator + "\n"
            "      Values: q-compute\n")


FIRST_REPORT = report(["  " + OK_ICON + " " + CONTROLLER + "\n",
                       "  " + OK_ICON + " " + WORKER + "\n"],
                      [cni_row("aws-node", "3/3", "NotIn"), cni_row("crv-aws-node", "0/0", "In")])


class EKSConfig(EKSConfigCase):
    def test_first_and_second_run(self):
        self.install_product()
        status, out = self.eksconfig()
        self.assertEqual(status, 0, out)
        lines = self.own_lines(out)
        self.assertEqual(lines[:7], [
            "Initializing Q-Vex configs, modules, etc...",
            "Configuring EKS cluster 'demo'...",
            "Configuring Q-Vex IAM authentication...",
            "Configuring CNI nodegroup affinity and container image...",
            "Configuring CSI...",
            "Reading QVEX module's outputs...",
            "Installing Karpenter...",
        ])
        self.assertNotIn("Updating EKS token...", out)
        self.assertIn("Apply complete!", out)  # Terraform's own lines, streamed
        self.assertTrue(out.endswith(FIRST_REPORT), out)

        objects = stored()
        roles = objects["ConfigMap/aws-auth"]["data"]["mapRoles"]
        # The existing mapping keeps every key and value (re-indented by the YAML writer).
        for kept in ("rolearn: arn:aws:iam::123456789012:role/nodes",
                     "username: system:node:{{EC2PrivateDNSName}}", "- system:bootstrappers",
                     "- system:nodes"):
            self.assertIn(kept, roles)
        self.assertEqual(roles.count("rolearn: "), 3, roles)
        self.assertIn("rolearn: " + CONTROLLER, roles)
        self.assertIn("rolearn: " + WORKER, roles)
        self.assertEqual(objects["ConfigMap/aws-auth"]["data"]["mapUsers"], "[]\n")
        nodegroup = "eks.amazonaws.com/nodegroup"
        self.assertEqual(affinity(objects["DaemonSet/aws-node"]),
                         [(nodegroup, "NotIn", ["q-compute"])])
        self.assertEqual(affinity(objects["DaemonSet/crv-aws-node"]),
                         [(nodegroup, "In", ["q-compute"])])
        self.assertEqual(affinity(objects["DaemonSet/ebs-csi-node"]),
                         [(nodegroup, "NotIn", ["q-compute"])])
        self.assertEqual(affinity(objects["DaemonSet/crv-ebs-csi-node"]),
                         [(nodegroup, "In", ["q-compute"])])
        self.assertIn("Deployment/qkarpenter-crv", objects)
        with open(self.karpenter_tf, "rb") as f:
            karpenter_tf = f.read()
        self.assertIn(b'source = "' + self.modules.encode() + b'/qkarpenter-dev.tar.gz"',
                      karpenter_tf)

        # Second run: nothing twice, the module file as it was, Terraform applied again.
        status, again = self.eksconfig()
        self.assertEqual(status, 0, again)
        self.assertTrue(again.endswith(FIRST_REPORT), again)
        self.assertIn("Apply complete!", again)
        after = stored()
        self.assertEqual(after["ConfigMap/aws-auth"]["data"]["mapRoles"], roles)
        self.assertEqual(sorted(k for k in after if k.startswith("DaemonSet/")),
                         ["DaemonSet/aws-node", "DaemonSet/crv-aws-node",
                          "DaemonSet/crv-ebs-csi-node", "DaemonSet/ebs-csi-node"])
        with open(self.karpenter_tf, "rb") as f:
            self.assertEqual(f.read(), karpenter_tf)

    def test_without_n_surge_roles_aws_auth_stays_as_it_is(self):
        self.install_product()
        self.addCleanup(remove_iam_objects(self.sim))
        status, out = self.eksconfig()
        self.assertEqual(status, 0, out)
        self.assertTrue(out.endswith(report(
            ["  " + WARN_ICON + " No Q-Vex IAM roles found in the aws-auth ConfigMap\n"],
            [cni_row("aws-node", "3/3", "NotIn"), cni_row("crv-aws-node", "0/0", "In")])), out)
        self.assertEqual(stored()["ConfigMap/aws-auth"]["data"]["mapRoles"], NODE_ROLE)

    def test_failures_end_the_run_with_their_chains(self):
        # No mapRoles entry in aws-auth: the IAM step's chain, nothing after it.
        self.fake_api("POST", "/_fake/objects", [aws_auth(map_roles=None)])
        status, out = self.eksconfig()
        self.assertEqual(status, 1, out)
        self.assertTrue(out.endswith(
            "Error: failed to configure EKS: failed to configuring Q-Vex IAM authentication: "
            "failed to apply IAM auth: missing \"mapRoles\" definition in \"aws-auth\" "
            "ConfigMap\n"), out)
        self.assertNotIn("Configuring CNI", out)

        # A CNI DaemonSet that never becomes ready: the deadline, after the changes were sent.
        self.fake_api("POST", "/_fake/objects", [aws_auth(), aws_node(ready=1, desired=3)])
        status, out = self.eksconfig("--http-timeout=3s")
        self.assertEqual(status, 1, out)
        self.assertIn("Error: failed to configure EKS: failed to update the CNI configuration: ",
                      out)
        self.assertTrue(out.endswith("context deadline exceeded\n"), out)
        self.assertEqual(affinity(stored()["DaemonSet/aws-node"]),
                         [("eks.amazonaws.com/nodegroup", "NotIn", ["q-compute"])])

        # The product module never applied: its outputs lack the management server's address.
        self.fake_api("POST", "/_fake/objects", [aws_node()])
        status, out = self.eksconfig()
        self.assertEqual(status, 1, out)
        self.assertTrue(out.endswith(
            "Error: failed to configure EKS: failed to install qKarpenter: failed to perform "
            "eksconfig. Missing 'qvex_mgmt_server_private_ip' output from Q-Vex Terraform "
            "module.\n"), out)
        self.assertFalse(os.path.exists(self.karpenter_tf))


class StandaloneEKSConfig(EKSConfigCase):
    """The standalone flow with the fake terraform (the module states are written by the test):
    the kubeconfig at start holds a token the API server rejects, as an expired EKS token is."""

    def setUp(self):
        super().setUp()
        link = os.path.join(self.bin, "terraform")
        os.remove(link)
        os.symlink(os.path.abspath(FAKE_TERRAFORM), link)
        sim = self.sim
        with open(self.kubeconfig, encoding="utf-8") as f:
            text = f.read()
        with open(self.kubeconfig, "w", encoding="utf-8") as f:
            f.write(text.replace("sandbox-token", "expired-token"))
        with open(sim.ca_file, "rb") as f:
            ca = f.read()
        import base64  # pylint: disable=import-outside-toplevel
        self.state("qvex.state", {
            "is_standalone_flow": True, "environment": "k8s",
            "qvex_mgmt_server_private_ip": "10.0.1.10"})
        self.state("infra-k8s.state", {
            "eks_cluster_name": "demo",
            "eks_cluster_arn": "arn:aws:eks:us-east-1:123456789012:cluster/demo",
            "eks_cluster_endpoint": sim.kube_server,
            "eks_cluster_certificate_authority_data": base64.b64encode(ca).decode()})
        deployment = {"apiVersion": "apps/v1", "kind": "Deployment",
                      "metadata": {"name": "qkarpenter-crv", "namespace": "crvkarpenter"},
                      "spec": {}, "status": {"readyReplicas": 1, "availableReplicas": 1}}
        self.fake_api("POST", "/_fake/objects", [deployment])

    def state(self, module, outputs):
        d = os.path.join(self.cluster_dir, module)
        os.makedirs(os.path.join(d, ".terraform"), exist_ok=True)
        with open(os.path.join(d, "main.tf"), "w", encoding="utf-8") as f:
            f.write('module "m" {\n  source = "/nowhere"\n}\n')
        kinds = {bool: "bool", str: "string"}
        with open(os.path.join(d, "fake-tf-state.json"), "w", encoding="utf-8") as f:
            json.dump({k: {"sensitive": False, "type": kinds[type(v)], "value": v}
                       for k, v in outputs.items()}, f)

    def test_the_refreshed_token_serves_every_step(self):
        self.fake_api("POST", "/_fake/stats/reset")
        status, out = self.eksconfig()
        self.assertEqual(status, 0, out)
        lines = self.own_lines(out)
        self.assertEqual(lines[:4], ["Initializing Q-Vex configs, modules, etc...",
                                     "Configuring EKS cluster 'demo'...",
                                     "Updating EKS token...",
                                     "Reading infra-eks module's outputs..."])
        self.assertTrue(out.endswith(report(
            ["  " + OK_ICON + " " + CONTROLLER + "\n", "  " + OK_ICON + " " + WORKER + "\n"],
            [cni_row("aws-node", "3/3", "NotIn"), cni_row("crv-aws-node", "0/0", "In")],
            "  " + OK_ICON + " Version: unknown\n    Namespace: crvkarpenter\n"
            "    Ready Pods: 1/1\n")), out)
        with open(self.kubeconfig, encoding="utf-8") as f:
            self.assertRegex(f.read(), r'(?m)^"?current-context"?: '
                                       r'"?arn:aws:eks:us-east-1:123456789012:cluster/demo"?$')
        # Every request went out with the fresh token: none was refused as unauthorised.
        log = self.fake_api("GET", "/_fake/stats")["log"]
        self.assertTrue(log)
        self.assertEqual([e for e in log if e["code"] == 401], [])


if __name__ == "__main__":
    unittest.main()
