"""update-kubeconfig through the built binary: a standalone stack's entry and its EKS token."""

import base64
import json
import os
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import KUBECONFIG, Sandbox

CA = b""


def setUpModule():
    # A real certificate: the start-up of the next run builds its client from the entry written.
    global CA
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=stack-ca", "-keyout", os.path.join(d, "ca.key"),
                        "-out", os.path.join(d, "ca.crt")],
                       check=True, capture_output=True)
        with open(os.path.join(d, "ca.crt"), "rb") as f:
            CA = f.read()


def arn_of(cluster):
    return "arn:aws:eks:us-east-1:123456789012:cluster/" + cluster


def infra_outputs(cluster):
    values = {
        "eks_cluster_name": cluster,
        "eks_cluster_arn": arn_of(cluster),
        "eks_cluster_endpoint": "https://%s.gr7.us-east-1.eks.amazonaws.com" % cluster.upper(),
        "eks_cluster_certificate_authority_data": base64.b64encode(CA).decode(),
        "vpc_id": "vpc-0123",
    }
    return {k: {"sensitive": False, "type": "string", "value": v} for k, v in values.items()}


class UpdateKubeconfig(Sandbox):
    def setUp(self):
        super().setUp()
        self.kubeconfig = self.write_kubeconfig()
        # Dummy credentials: signing the token needs no network.
        self.env.update({
            "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
            "AWS_SECRET_ACCESS_KEY": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
            "AWS_REGION": "us-east-1",
        })
        # EKS knows the stack: the account comes from its ARN, and the token's STS address is
        # AWS's own.
        self.use_identity_fake(known_clusters=["stack"] + ["stack%02d" % i for i in range(20)])

    def state_dir(self, cluster, module):
        return os.path.join(self.config_root, cluster, module)

    def applied(self, cluster, module, outputs):
        d = self.state_dir(cluster, module)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "fake-tf-state.json"), "w") as f:
            json.dump(outputs, f)

    def standalone(self, cluster):
        self.applied(cluster, "qvex.state",
                     {"is_standalone_flow": {"sensitive": False, "type": "bool", "value": True}})
        self.applied(cluster, "infra-k8s.state", infra_outputs(cluster))

    def kubectl_view(self):
        r = subprocess.run(["kubectl", "config", "view", "--raw", "-o", "json",
                            "--kubeconfig", self.kubeconfig],
                           capture_output=True, check=False)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return json.loads(r.stdout)

    def test_standalone_stack_gets_its_entry_and_a_token(self):
        self.standalone("stack")
        os.chmod(self.kubeconfig, 0o640)
        r = self.run_qvex("update-kubeconfig", "--cluster", "stack")
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out)
        self.assertEqual(r.stderr, b"")
        lines = out.splitlines(keepends=True)
        # The flow detection's log entry sits between the printed lines.
        entry = json.loads(lines.pop(1))
        self.assertEqual(entry["message"], "Flow determined")
        self.assertEqual(entry["standalone-flow"], True)
        self.assertEqual(lines, [
            'Initializing Q-Vex configs, modules, etc. for standalone stack "stack"...\n',
            "Updating kubeconfig file at %s...\n" % self.kubeconfig,
            "Reading infra-eks module's outputs...\n",
        ])
        # All four state directories exist.
        for module in ("qvex.state", "qvex-iam.state", "qkarpenter.state", "infra-k8s.state"):
            self.assertTrue(os.path.isdir(self.state_dir("stack", module)), module)

        view = self.kubectl_view()
        arn = arn_of("stack")
        self.assertEqual(view["current-context"], arn)
        names = lambda key: sorted(e["name"] for e in view[key])
        self.assertEqual(names("clusters"), sorted(["demo", arn]))
        self.assertEqual(names("users"), sorted(["demo", arn]))
        cluster = next(e["cluster"] for e in view["clusters"] if e["name"] == arn)
        self.assertEqual(cluster["server"], "https://STACK.gr7.us-east-1.eks.amazonaws.com")
        self.assertEqual(base64.b64decode(cluster["certificate-authority-data"]), CA)
        context = next(e["context"] for e in view["contexts"] if e["name"] == arn)
        self.assertEqual(context, {"cluster": arn, "user": arn})
        user = next(e["user"] for e in view["users"] if e["name"] == arn)
        self.assertEqual(list(user), ["token"])
        demo = next(e["user"] for e in view["users"] if e["name"] == "demo")
        self.assertEqual(demo, {"token": "not-a-real-token"})
        self.assertEqual(self.mode(self.kubeconfig), 0o640)
        self.assertFalse(os.path.exists(self.kubeconfig + ".lock"))

        # The token is the presigned STS URL that names the cluster in a signed header.
        token = user["token"]
        self.assertTrue(token.startswith("k8s-aws-v1."), token[:20])
        payload = token[len("k8s-aws-v1."):]
        self.assertRegex(payload, r"^[A-Za-z0-9_-]+$")
        url = base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)).decode()
        parsed = urllib.parse.urlparse(url)
        self.assertEqual(parsed.netloc, "sts.us-east-1.amazonaws.com")
        query = urllib.parse.parse_qs(parsed.query)
        self.assertEqual(query["Action"], ["GetCallerIdentity"])
        self.assertEqual(query["X-Amz-Expires"], ["60"])
        self.assertIn("x-k8s-aws-id", query["X-Amz-SignedHeaders"][0].split(";"))
        # The token is a secret: it reaches neither the terminal nor the run log.
        self.assertNotIn(payload[:40], out)
        self.assertNotIn(payload[:40], self.read_log())

        # A second refresh replaces the entries.
        r = self.run_qvex("update-kubeconfig", "--cluster", "stack")
        self.assertEqual(r.returncode, 0, r.stdout.decode())
        view = self.kubectl_view()
        self.assertEqual(len(view["users"]), 2)
        self.assertEqual(len(view["clusters"]), 2)
        self.assertEqual(len(view["contexts"]), 2)

    def test_existing_cluster_flow_is_refused_before_any_directory(self):
        # No product module at all, then one whose outputs lack is_standalone_flow.
        for outputs in (None, {"vpc_id": {"sensitive": False, "type": "string", "value": "v"}}):
            if outputs is not None:
                self.applied("stack", "qvex.state", outputs)
            before = self.listing(self.config_root) if os.path.isdir(self.config_root) else []
            r = self.run_qvex("update-kubeconfig", "--cluster", "stack")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(
                r.stdout.decode(),
                'Initializing Q-Vex configs, modules, etc. for standalone stack "stack"...\n'
                'Error: not a standalone flow. Note: "update-kubeconfig" only works with '
                "standalone stack\n")
            created = [p for p in self.listing(self.config_root) if p not in before]
            # The run log, the (empty) folder of the run's private files and locks, and in a
            # directory that exists already the installation's record, which it lacked.
            self.assertEqual([p for p in created if p not in (
                "qvex-setup.log", ".runs", "stack/.installation.json")], [])
            self.assertEqual("stack/.installation.json" in created, outputs is not None)
        with open(self.kubeconfig) as f:
            self.assertEqual(f.read(), KUBECONFIG)

    def test_infra_module_without_outputs(self):
        self.applied("stack", "qvex.state",
                     {"is_standalone_flow": {"sensitive": False, "type": "bool", "value": True}})
        r = self.run_qvex("update-kubeconfig", "--cluster", "stack")
        self.assertEqual(r.returncode, 1)
        infra = self.state_dir("stack", "infra-k8s.state")
        self.assertTrue(r.stdout.decode().endswith(
            "Reading infra-eks module's outputs...\n"
            "Error: failed to update kube config: failed to update kubeconfig file. Terraform "
            "outputs are empty at %s\n\n" % infra), r.stdout.decode())
        with open(self.kubeconfig) as f:
            self.assertEqual(f.read(), KUBECONFIG)

    def test_missing_output_leaves_the_file_untouched(self):
        self.standalone("stack")
        outputs = infra_outputs("stack")
        del outputs["eks_cluster_endpoint"]
        self.applied("stack", "infra-k8s.state", outputs)
        r = self.run_qvex("update-kubeconfig", "--cluster", "stack")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.decode().endswith(
            'Error: failed to update kube config: failed to write to kube config file "%s": '
            'missing "eks_cluster_endpoint" output from infra-eks Terraform module\n'
            % self.kubeconfig), r.stdout.decode())
        with open(self.kubeconfig) as f:
            self.assertEqual(f.read(), KUBECONFIG)

    def test_unloadable_kubeconfig_stops_at_start_up(self):
        self.standalone("stack")
        with open(self.kubeconfig, "w") as f:
            f.write("clusters: [unclosed\n")
        r = self.run_qvex("update-kubeconfig", "--cluster", "stack")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stdout.decode(), r"(?m)^Error: failed to initialize kube client: ")
        self.assertNotIn("Updating kubeconfig", r.stdout.decode())
        with open(self.kubeconfig) as f:
            self.assertEqual(f.read(), "clusters: [unclosed\n")

    def test_twenty_stacks_refreshed_at_once_all_land(self):
        clusters = ["stack%02d" % i for i in range(20)]
        for c in clusters:
            self.standalone(c)
        procs = [self.start_qvex("update-kubeconfig", "--cluster", c) for c in clusters]
        for c, p in zip(clusters, procs):
            out, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, (c, out.decode(), err.decode()))
        view = self.kubectl_view()
        for key in ("clusters", "users", "contexts"):
            self.assertEqual(sorted(e["name"] for e in view[key]),
                             sorted(["demo"] + [arn_of(c) for c in clusters]), key)
        self.assertFalse(os.path.exists(self.kubeconfig + ".lock"))


if __name__ == "__main__":
    unittest.main()
