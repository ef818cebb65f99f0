"""status with the real terraform on the simulated modules: exit 0 after the install and
eksconfig, 2 with changes pending after a hand edit of main.tf, 3 with a piece of the cluster
wiring gone or the cluster out of reach, 4 with nothing installed; the JSON document matches
docs/status.schema.json; and nothing in the module directories changes."""

import hashlib
import json
import os

# harness first: importing it puts tests/fakes on the import path.
from harness import SimulatedCluster, SimulatedSandbox

from aws_objects import (eks_client, remove_access_entries, remove_iam_objects,
                         terminate_product_instances)
from precheck_env import aws_auth, aws_node, ebs_csi_node

import jsonschema

SIM = SimulatedCluster("status")
DEFAULT_MODE = "API_AND_CONFIG_MAP"  # the simulation's
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                      "status.schema.json")


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


def tree_digest(root):
    """Every file under root (name, mode, content), so that any write shows."""
    entries = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(d, name)
            st = os.lstat(p)
            data = b""
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    data = f.read()
            entries.append((os.path.relpath(p, root), st.st_mode, hashlib.sha256(data).hexdigest()))
        entries.extend((os.path.relpath(os.path.join(d, x), root), "dir", "") for x in dirs)
    return entries


class Status(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.use_simulated_modules()
        self.copy_kubeconfig()
        self.cluster_dir = os.path.join(self.config_root, "demo")
        self.addCleanup(remove_iam_objects(self.sim))
        self.addCleanup(terminate_product_instances, self.sim)
        with open(SCHEMA) as f:
            self.schema = json.load(f)
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", [aws_node(), ebs_csi_node(), aws_auth()])

    def run_ok(self, *args):
        r = self.run_qvex(*args, timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 0, out)
        return out

    def status(self, *args):
        r = self.run_qvex("status", "-c", "demo", *args, timeout=300)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def status_json(self, *args):
        code, out, err = self.status("--json", *args)
        doc = json.loads(out)  # the whole of standard output is the one document
        jsonschema.validate(doc, self.schema)
        self.assertEqual(doc["exit_status"], code)
        return code, doc

    def install(self):
        self.run_ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                    self.modules)
        self.run_ok("precheck", "-c", "demo", "--region", "us-east-1", "--ssh-key-pair-name",
                    "demo-key", "--module-src-dir", self.modules)
        self.run_ok("apply", "-c", "demo")
        self.run_ok("eksconfig", "-c", "demo", "--module-src-dir", self.modules)

    def test_nothing_installed_exits_4_without_an_error_line_and_creates_nothing(self):
        code, out, err = self.status()
        self.assertEqual(code, 4, out + err)
        self.assertNotIn("Error:", out + err)
        self.assertIn("  \u26a0\ufe0f product: not present\n", out)
        self.assertFalse(os.path.exists(self.cluster_dir))
        code, doc = self.status_json()
        self.assertEqual(code, 4)
        self.assertEqual([m["present"] for m in doc["modules"]], [False, False, False])
        self.assertFalse(os.path.exists(self.cluster_dir))

    def test_after_the_install_in_sync_then_changes_pending_and_nothing_written(self):
        self.install()
        before = tree_digest(self.cluster_dir)

        code, out, err = self.status()
        self.assertEqual(code, 0, out + err)
        self.assertIn("Flow: existing cluster\n", out)
        self.assertIn("  \U0001f5f8  product: in sync\n", out)
        self.assertIn("  \U0001f5f8  iam: in sync\n", out)
        self.assertIn("Module archive: qvex-dev.tar.gz, up to date\n", out)
        self.assertIn("qvex_console_admin_password: (sensitive)\n", out)
        self.assertIn("Cluster wiring\n", out)
        self.assertRegex(out, r"\U0001f5f8  arn:aws:iam::\d+:role/\S+: aws-auth mapping\n")
        self.assertIn("\U0001f5f8  CNI kube-system/crv-aws-node: ", out)
        self.assertIn("Q-Vex node affinity: eks.amazonaws.com/nodegroup In q-compute\n", out)
        self.assertIn("\U0001f5f8  CSI kube-system/crv-ebs-csi-node: ", out)
        self.assertIn("\U0001f5f8  Autoscaler qkarpenter-crv: ready", out)
        self.assertNotIn("Qv-", out + err)  # the password's value, never shown
        self.assertNotIn("Error:", out + err)

        code, doc = self.status_json()
        self.assertEqual(code, 0)
        product = doc["modules"][0]
        self.assertEqual(product["name"], "product")
        self.assertGreater(product["resources"], 0)
        self.assertEqual(product["archive_status"], "up to date")
        self.assertEqual(product["outputs"]["qvex_console_admin_password"],
                         {"sensitive": True, "value": None})
        self.assertEqual(product["drift"], {"drifted": [], "pending": []})
        wiring = doc["wiring"]
        self.assertFalse(wiring["degraded"], wiring)
        self.assertIn(wiring["authentication_mode"], ("CONFIG_MAP", "API_AND_CONFIG_MAP"))
        self.assertEqual(len(wiring["roles"]), 2)
        self.assertEqual(wiring["cni"]["split"], ["eks.amazonaws.com/nodegroup In q-compute"])
        self.assertEqual(tree_digest(self.cluster_dir), before)

        # A hand edit of the product module's main.tf: an apply would change the server.
        main_tf = os.path.join(self.cluster_dir, "qvex.state", "main.tf")
        with open(main_tf) as f:
            text = f.read()
        with open(main_tf, "w") as f:
            f.write(text.replace('"demo-key"', '"edited-key"', 1))
        before = tree_digest(self.cluster_dir)
        code, out, err = self.status()
        self.assertEqual(code, 2, out + err)
        self.assertRegex(out, r"product: changes pending: \d+ \(run plan\)\n")
        self.assertNotIn("Error:", out + err)
        code, doc = self.status_json()
        self.assertEqual(code, 2)
        self.assertTrue(doc["modules"][0]["drift"]["pending"])
        # --no-drift runs no plan, so it cannot see what waits.
        code, doc = self.status_json("--no-drift")
        self.assertEqual(code, 0)
        self.assertIsNone(doc["modules"][0]["drift"])
        self.assertEqual(tree_digest(self.cluster_dir), before)
        # The saved plans went with their private directories.
        self.assertEqual(os.listdir(os.path.join(self.config_root, ".runs")), [])

    def test_a_missing_piece_of_the_wiring_or_an_unreadable_kubeconfig_exits_3(self):
        self.install()
        objects = [o for o in self.fake_api("GET", "/_fake/objects")["items"]
                   if o["metadata"]["name"] != "crv-aws-node"]
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", objects)
        cluster = self.fake_api("GET", "/_fake/objects")["items"]
        code, out, err = self.status("--no-drift")
        self.assertEqual(code, 3, out + err)
        self.assertIn("  \u26a0\ufe0f CNI kube-system/crv-aws-node: missing\n", out)
        self.assertIn("\U0001f5f8  CSI kube-system/crv-ebs-csi-node: ", out)
        self.assertNotIn("Error:", out + err)
        code, doc = self.status_json("--no-drift")
        self.assertEqual(code, 3)
        self.assertTrue(doc["wiring"]["degraded"])
        self.assertFalse(doc["wiring"]["cni"]["present"])
        self.assertTrue(doc["wiring"]["csi"]["present"])
        # Nothing was put back or otherwise changed in the cluster.
        self.assertEqual(self.fake_api("GET", "/_fake/objects")["items"], cluster)

        # A kubeconfig that cannot be loaded: the wiring is not readable, the modules still are.
        code, out, err = self.status("--no-drift", "--kubeconfig",
                                     os.path.join(self.tmp, "no-such-kubeconfig"))
        self.assertEqual(code, 3, out + err)
        self.assertIn("  \u26a0\ufe0f not readable: failed to initialize kube client", out)
        self.assertIn("product: ", out)
        self.assertRegex(out, r"product: \d+ resources in its state\n")
        self.assertNotIn("Error:", out + err)

    def test_with_json_a_kubeconfig_warning_goes_to_the_run_log_alone(self):
        # A context that names no cluster (a tunnel on localhost, a static token): used with one
        # warning line, which must not break the document (standard error reaches standard
        # output through the run log's copier).
        kubeconfig = os.path.join(self.tmp, "tunnel-kubeconfig")
        with open(kubeconfig, "w", encoding="utf-8") as f:
            f.write("apiVersion: v1\nkind: Config\ncurrent-context: tunnel\n"
                    "clusters:\n- name: tunnel\n  cluster:\n    server: https://127.0.0.1:1\n"
                    "    insecure-skip-tls-verify: true\n"
                    "users:\n- name: tunnel\n  user:\n    token: not-a-real-token\n"
                    "contexts:\n- name: tunnel\n  context:\n    cluster: tunnel\n"
                    "    user: tunnel\n")
        code, out, err = self.status("--json", "--no-drift", "--kubeconfig", kubeconfig)
        doc = json.loads(out)
        jsonschema.validate(doc, self.schema)
        self.assertEqual(err, "")
        self.assertEqual(self.read_log().count("the kubeconfig's context \\\"tunnel\\\""), 1)
        self.assertEqual(code, 4, out + err)

    def test_on_an_api_cluster_the_roles_are_read_from_their_access_entries(self):
        self.sim.set_auth_mode("API")
        self.addCleanup(self.remove_entries)
        self.install()
        code, out, err = self.status("--no-drift")
        self.assertEqual(code, 0, out + err)
        self.assertIn("Authentication mode: API\n", out)
        self.assertRegex(out, r"\U0001f5f8  arn:aws:iam::\d+:role/demo-qvex-controller: "
                              r"access entry\n")
        # aws-auth plays no part here: the worker's entry gone, the worker is not let in.
        eks = eks_client(self.sim)
        worker = [a for a in eks.list_access_entries(clusterName="demo")["accessEntries"]
                  if a.endswith("/demo-qvex-worker")]
        self.assertEqual(len(worker), 1)
        eks.delete_access_entry(clusterName="demo", principalArn=worker[0])
        code, doc = self.status_json("--no-drift")
        self.assertEqual(code, 3)
        self.assertEqual(doc["wiring"]["authentication_mode"], "API")
        roles = [(r["arn"].rsplit("/", 1)[1], r["mapped"]) for r in doc["wiring"]["roles"]]
        self.assertEqual(roles, [("demo-qvex-controller", True), ("demo-qvex-worker", False)])

    def remove_entries(self):
        remove_access_entries(self.sim, DEFAULT_MODE)
