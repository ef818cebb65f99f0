"""The existing-cluster lifecycle in each EKS authentication mode, through the built binary with
the real terraform on the simulated modules, moto with the simulated access entries and the fake
Kubernetes API server, which admits the Q-Vex roles only by the mechanism the mode uses: aws-auth
in CONFIG_MAP and API_AND_CONFIG_MAP, access entries in API. Then the entries eksconfig meets on
an API cluster (a role made again, an entry of another type) and a standalone stack whose module
creates its cluster in API mode."""

import contextlib
import json
import os
import shutil
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import OK_ICON, WARN_ICON, SimulatedCluster, SimulatedSandbox

from aws_objects import eks_client, iam_client, remove_access_entries, remove_iam_objects
from precheck_env import NODE_ROLE, aws_auth, aws_node, ebs_csi_node

SIM = SimulatedCluster("access-modes")
ACCOUNT = "123456789012"
CONTROLLER = "arn:aws:iam::%s:role/demo-qvex-controller" % ACCOUNT
WORKER = "arn:aws:iam::%s:role/demo-qvex-worker" % ACCOUNT
OPERATOR_ROLE = "ops-admin"
OPERATOR = "arn:aws:iam::%s:role/%s" % (ACCOUNT, OPERATOR_ROLE)
ADMIN_POLICY = "arn:aws:eks::aws:cluster-access-policy/AmazonEKSClusterAdminPolicy"
TRUST = json.dumps({"Version": "2012-10-17", "Statement": [{
    "Effect": "Allow", "Action": "sts:AssumeRole", "Principal": {"Service": "ec2.amazonaws.com"}}]})
DEFAULT_MODE = "API_AND_CONFIG_MAP"  # the simulation's


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


def access_entries(sim, cluster="demo"):
    """Every access entry of the cluster as EKS describes it, with its associated policies, by
    principal ARN; none where the mode has no access entries (CONFIG_MAP refuses the calls)."""
    eks = eks_client(sim)
    try:
        arns = eks.list_access_entries(clusterName=cluster)["accessEntries"]
    except eks.exceptions.InvalidRequestException:
        return {}
    out = {}
    for arn in arns:
        entry = eks.describe_access_entry(clusterName=cluster, principalArn=arn)["accessEntry"]
        entry["policies"] = eks.list_associated_access_policies(
            clusterName=cluster, principalArn=arn)["associatedAccessPolicies"]
        out[arn] = entry
    return out


def map_roles():
    items = SIM.fake_api("GET", "/_fake/objects")["items"]
    cm = next(o for o in items if o["kind"] == "ConfigMap" and o["metadata"]["name"] == "aws-auth")
    return cm["data"].get("mapRoles")


class AccessModesCase(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.copy_kubeconfig()
        self.use_simulated_modules()
        self.addCleanup(self.sim.set_auth_mode, DEFAULT_MODE)

    def qvex(self, *args, timeout=300):
        r = self.run_qvex(*args, timeout=timeout)
        return r.returncode, r.stdout.decode()

    def fresh_cluster(self, mode, cleanup=None):
        """The cluster as EKS leaves it, in mode: its DaemonSets, aws-auth with the node role, no
        N-Surge roles and no access entries. cleanup (the test's addCleanup by default) takes what
        puts the simulation back and removes the cluster's directory."""
        cleanup = cleanup or self.addCleanup
        self.sim.set_auth_mode(mode)
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", [aws_node(), ebs_csi_node(), aws_auth()])
        cleanup(remove_iam_objects(self.sim))
        cleanup(self.remove_entries)
        cleanup(shutil.rmtree, os.path.join(self.config_root, "demo"), ignore_errors=True)

    def remove_entries(self):
        remove_access_entries(self.sim, DEFAULT_MODE)

    def operator_role(self, cleanup):
        """A role of the operator's own with an access entry of its own."""
        iam = iam_client(self.sim)
        iam.create_role(RoleName=OPERATOR_ROLE, AssumeRolePolicyDocument=TRUST)
        cleanup(iam.delete_role, RoleName=OPERATOR_ROLE)
        eks = eks_client(self.sim)
        eks.create_access_entry(clusterName="demo", principalArn=OPERATOR,
                                kubernetesGroups=["ops"], tags={"team": "ops"})
        eks.associate_access_policy(clusterName="demo", principalArn=OPERATOR,
                                    policyArn=ADMIN_POLICY.replace("ClusterAdmin", "View"),
                                    accessScope={"type": "cluster"})

    def install(self):
        """apply-iam, precheck and apply; precheck's output and its JSON report."""
        report = os.path.join(self.tmp, "report.json")
        outs = []
        for args in (("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                      self.modules),
                     ("precheck", "-c", "demo", "--region", "us-east-1", "--ssh-key-pair-name",
                      "demo-key", "--module-src-dir", self.modules, "--report-json", report),
                     ("apply", "-c", "demo")):
            status, out = self.qvex(*args)
            self.assertEqual(status, 0, out)
            outs.append(out)
        with open(report, encoding="utf-8") as f:
            return outs[1], json.load(f)

    def eksconfig(self):
        return self.qvex("eksconfig", "-c", "demo", "--module-src-dir", self.modules)

    def recreate_role(self, name):
        """Deletes the role and makes it again under the same name, in its instance profile: the
        same ARN, another role to EKS."""
        iam = iam_client(self.sim)
        role = iam.get_role(RoleName=name)["Role"]
        iam.remove_role_from_instance_profile(InstanceProfileName=name, RoleName=name)
        iam.delete_role(RoleName=name)
        doc = role["AssumeRolePolicyDocument"]
        iam.create_role(RoleName=name, AssumeRolePolicyDocument=doc if isinstance(doc, str)
                        else json.dumps(doc))
        iam.add_role_to_instance_profile(InstanceProfileName=name, RoleName=name)

    @staticmethod
    def iam_section(out):
        start = out.index("Q-Vex IAM Roles\n")
        return out[start:out.index("CNI Nodegroup Affinity\n", start)]


class Lifecycle(AccessModesCase):
    def test_each_mode_admits_the_roles_by_its_own_mechanism(self):
        # mode -> (aws-auth maps the roles, Q-Vex makes access entries, the mode has entries)
        cases = {
            "CONFIG_MAP": (True, False, False),
            "API_AND_CONFIG_MAP": (True, False, True),
            "API": (False, True, True),
        }
        for mode, (in_map, own_entries, has_entries) in cases.items():
            with self.subTest(mode=mode), contextlib.ExitStack() as done:
                self.fresh_cluster(mode, done.callback)
                if has_entries:
                    self.operator_role(done.callback)
                foreign = access_entries(self.sim)
                precheck, report = self.install()
                authentication = report["eks"]["authentication"]
                if own_entries:
                    # What eksconfig will use, and that neither role has an entry yet.
                    self.assertIn(
                        "  %s Auth Mode: API\n     WARNING: ConfigMap (aws-auth) access mode is "
                        "not enabled. This may impact the IAM-based access to the EKS cluster.\n"
                        "  %s Access Entries: Q-Vex uses EKS access entries; eksconfig creates "
                        "the missing ones\n     demo-qvex-controller: no access entry\n"
                        "     demo-qvex-worker: no access entry\n" % (WARN_ICON, OK_ICON),
                        precheck)
                    self.assertEqual(authentication["accessEntries"], {
                        "verdict": "ok", "roles": [
                            {"name": "demo-qvex-controller", "hasAccessEntry": False},
                            {"name": "demo-qvex-worker", "hasAccessEntry": False}]})
                else:
                    self.assertNotIn("Access Entries:", precheck)
                    self.assertNotIn("accessEntries", authentication)
                for role in (CONTROLLER, WORKER):
                    self.assertFalse(self.sim.admitted(role), role)

                status, out = self.eksconfig()
                self.assertEqual(status, 0, out)
                for role in (CONTROLLER, WORKER):
                    self.assertTrue(self.sim.admitted(role), role)
                roles = map_roles()
                entries = access_entries(self.sim)
                if in_map:
                    self.assertEqual(roles.count("rolearn: "), 3, roles)
                    self.assertIn("rolearn: " + CONTROLLER, roles)
                    self.assertIn("rolearn: " + WORKER, roles)
                    self.assertIn("IAM ConfigMap: kube-system/aws-auth\n"
                                  "  " + OK_ICON + " " + CONTROLLER + "\n", out)
                else:
                    self.assertEqual(roles, NODE_ROLE)
                    self.assertEqual(self.iam_section(out), (
                        "Q-Vex IAM Roles\n---------------\n"
                        "IAM Access Entries: authentication mode API\n"
                        "  %s %s (access entry: AmazonEKSClusterAdminPolicy, cluster)\n"
                        "  %s %s (access entry: AmazonEKSClusterAdminPolicy, cluster)\n"
                        % (OK_ICON, CONTROLLER, OK_ICON, WORKER)))
                if own_entries:
                    self.assertEqual(sorted(entries), sorted([CONTROLLER, WORKER] + list(foreign)))
                    for role in (CONTROLLER, WORKER):
                        e = entries[role]
                        self.assertEqual((e["type"], e["username"], e["kubernetesGroups"],
                                          e["tags"]),
                                         ("STANDARD", "admin", [], {"qvex-setup:cluster": "demo"}))
                        self.assertEqual([(p["policyArn"], p["accessScope"]["type"])
                                          for p in e["policies"]], [(ADMIN_POLICY, "cluster")])
                else:
                    self.assertEqual(entries, foreign)

                # A second run changes nothing, in aws-auth or among the entries.
                status, again = self.eksconfig()
                self.assertEqual(status, 0, again)
                self.assertEqual(self.iam_section(again), self.iam_section(out))
                self.assertEqual(map_roles(), roles)
                self.assertEqual(access_entries(self.sim), entries)

                status, out = self.qvex("destroy", "-c", "demo")
                self.assertEqual(status, 0, out)
                self.assertEqual(access_entries(self.sim), foreign)


class ExistingEntries(AccessModesCase):
    def test_a_role_made_again_gets_a_new_entry(self):
        self.fresh_cluster("API")
        self.install()
        status, out = self.eksconfig()
        self.assertEqual(status, 0, out)
        # precheck now finds both entries.
        status, out = self.qvex("precheck", "-c", "demo", "--region", "us-east-1",
                                "--ssh-key-pair-name", "demo-key", "--module-src-dir",
                                self.modules)
        self.assertEqual(status, 0, out)
        self.assertIn("     demo-qvex-controller: access entry found\n"
                      "     demo-qvex-worker: access entry found\n", out)
        before = access_entries(self.sim)
        self.recreate_role("demo-qvex-worker")
        # EKS does not bind the old entry to the new role.
        self.assertFalse(self.sim.admitted(WORKER))
        self.assertTrue(self.sim.admitted(CONTROLLER))

        status, out = self.eksconfig()
        self.assertEqual(status, 0, out)
        self.assertTrue(self.sim.admitted(WORKER))
        after = access_entries(self.sim)
        self.assertEqual(after[CONTROLLER], before[CONTROLLER])
        self.assertNotEqual(after[WORKER]["accessEntryArn"], before[WORKER]["accessEntryArn"])
        self.assertGreater(after[WORKER]["createdAt"], before[WORKER]["createdAt"])
        self.assertEqual([p["policyArn"] for p in after[WORKER]["policies"]], [ADMIN_POLICY])

        status, out = self.qvex("destroy", "-c", "demo")
        self.assertEqual(status, 0, out)
        self.assertEqual(access_entries(self.sim), {})

    def test_an_entry_of_another_type_is_refused_and_left_as_it_is(self):
        self.fresh_cluster("API")
        status, out = self.qvex("apply-iam", "-c", "demo", "--region", "us-east-1",
                                "--module-src-dir", self.modules)
        self.assertEqual(status, 0, out)
        eks_client(self.sim).create_access_entry(clusterName="demo", principalArn=CONTROLLER,
                                                 type="EC2_LINUX")
        node = access_entries(self.sim)

        status, out = self.eksconfig()
        self.assertEqual(status, 1, out)
        self.assertTrue(out.endswith(
            "Error: failed to configure EKS: failed to configuring Q-Vex IAM authentication: "
            "failed to apply IAM auth: the access entry of \"%s\" in cluster \"demo\" has the "
            "type \"EC2_LINUX\", not \"STANDARD\": qvex-setup does not change it; delete it and "
            "run eksconfig again\n" % CONTROLLER), out)
        self.assertNotIn("Configuring CNI", out)
        entries = access_entries(self.sim)
        self.assertEqual(entries[CONTROLLER], node[CONTROLLER])
        self.assertFalse(self.sim.admitted(CONTROLLER))
        # The other role is not held back by it.
        self.assertEqual(sorted(entries), [CONTROLLER, WORKER])
        self.assertTrue(self.sim.admitted(WORKER))
        self.assertEqual(map_roles(), NODE_ROLE)


class Standalone(AccessModesCase):
    def test_a_stack_whose_module_makes_an_api_cluster_gets_access_entries(self):
        stack = "stack1"
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", [aws_node(), ebs_csi_node(), aws_auth()])
        self.addCleanup(self.fake_api, "POST", "/_fake/eks", {"cluster": "demo"})
        self.addCleanup(remove_iam_objects(self.sim, stack))
        self.addCleanup(self.run_qvex, "destroy", "-c", stack, timeout=580)
        self.env["QVEX_SIM_EKS_AUTH_MODE"] = "API"
        r = self.run_qvex("create-standalone", "-c", stack, "--region", "us-east-1",
                          "--module-src-dir", self.modules, "--vpc-cidr", "10.50.0.0/16",
                          "--ssh-key-pair-name", "stack-key", timeout=580)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out)
        roles = ["arn:aws:iam::%s:role/%s-qvex-%s" % (ACCOUNT, stack, kind)
                 for kind in ("controller", "worker")]
        self.assertEqual(self.iam_section(out), (
            "Q-Vex IAM Roles\n---------------\nIAM Access Entries: authentication mode API\n" +
            "".join("  %s %s (access entry: AmazonEKSClusterAdminPolicy, cluster)\n"
                    % (OK_ICON, role) for role in roles)))
        entries = access_entries(self.sim, stack)
        self.assertEqual(sorted(entries), roles)
        for role in roles:
            self.assertEqual(entries[role]["tags"], {"qvex-setup:cluster": stack})
            self.assertTrue(self.sim.admitted(role, cluster=stack), role)
        self.assertEqual(map_roles(), NODE_ROLE)

        r = self.run_qvex("destroy", "-c", stack, timeout=580)
        self.assertEqual(r.returncode, 0, r.stdout.decode())
        self.assertNotIn(stack, eks_client(self.sim).list_clusters()["clusters"])


if __name__ == "__main__":
    unittest.main()
