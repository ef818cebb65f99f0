"""The simulation's EKS access control, without the program: the access-entry API that
tests/aws/eks_access.py serves in front of moto (driven by boto3's own EKS client, as EKS would
be), the authentication mode per cluster, and the fake Kubernetes API server admitting the Q-Vex
roles' tokens only by the mechanism that mode uses."""

import json
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import SimulatedCluster

from precheck_env import NODE_ROLE, aws_auth, aws_node

SIM = SimulatedCluster("fakes-access")
ACCOUNT = "123456789012"
CONTROLLER = "arn:aws:iam::%s:role/demo-qvex-controller" % ACCOUNT
WORKER = "arn:aws:iam::%s:role/demo-qvex-worker" % ACCOUNT
POLICY = "arn:aws:eks::aws:cluster-access-policy/"
ADMIN = POLICY + "AmazonEKSClusterAdminPolicy"
TRUST = json.dumps({"Version": "2012-10-17", "Statement": [{
    "Effect": "Allow", "Action": "sts:AssumeRole", "Principal": {"Service": "ec2.amazonaws.com"}}]})


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


def mapped(*roles):
    """aws-auth with the node role and each of roles mapped to system:masters."""
    return aws_auth(NODE_ROLE + "".join(
        "- rolearn: %s\n  username: admin\n  groups:\n  - system:masters\n" % r for r in roles))


class AccessCase(unittest.TestCase):
    def setUp(self):
        import boto3  # pylint: disable=import-outside-toplevel
        self.sim = SIM.start()
        kw = {"region_name": self.sim.region, "endpoint_url": self.sim.aws_endpoint,
              "aws_access_key_id": "testing", "aws_secret_access_key": "testing"}
        self.eks = boto3.client("eks", **kw)
        self.iam = boto3.client("iam", **kw)
        self.addCleanup(self.reset)
        self.reset()

    def reset(self):
        self.sim.set_auth_mode("API_AND_CONFIG_MAP")
        for arn in self.eks.list_access_entries(clusterName="demo")["accessEntries"]:
            self.eks.delete_access_entry(clusterName="demo", principalArn=arn)
        SIM.fake_api("DELETE", "/_fake/objects")
        SIM.fake_api("POST", "/_fake/objects", [aws_node(), aws_auth()])

    def error(self, call, **kwargs):
        """The error code and HTTP status call(**kwargs) fails with."""
        with self.assertRaises(self.eks.exceptions.ClientError) as cm:
            call(**kwargs)
        r = cm.exception.response
        return r["Error"]["Code"], r["ResponseMetadata"]["HTTPStatusCode"]

    def entry(self, principal=CONTROLLER, policy=ADMIN, scope=None, **extra):
        e = self.eks.create_access_entry(clusterName="demo", principalArn=principal,
                                         **extra)["accessEntry"]
        if policy:
            self.eks.associate_access_policy(clusterName="demo", principalArn=principal,
                                             policyArn=policy,
                                             accessScope=scope or {"type": "cluster"})
        return e


class AccessEntryAPITest(AccessCase):
    def test_an_entry_lives_and_goes_as_on_eks(self):
        made = self.entry(policy=None, username="admin", tags={"owner": "qvex"})
        self.assertEqual(made["principalArn"], CONTROLLER)
        self.assertEqual((made["type"], made["username"], made["kubernetesGroups"]),
                         ("STANDARD", "admin", []))
        self.assertRegex(made["accessEntryArn"], r"^arn:aws:eks:us-east-1:%s:access-entry/demo/"
                         r"role/%s/demo-qvex-controller/[0-9a-f-]{36}$" % (ACCOUNT, ACCOUNT))
        self.assertEqual(made["createdAt"], made["modifiedAt"])
        got = self.eks.describe_access_entry(clusterName="demo", principalArn=CONTROLLER)
        self.assertEqual(got["accessEntry"], made)
        self.assertEqual(self.eks.list_tags_for_resource(resourceArn=made["accessEntryArn"])
                         ["tags"], {"owner": "qvex"})
        # A second create for the principal is refused whatever it asks for.
        self.assertEqual(self.error(self.eks.create_access_entry, clusterName="demo",
                                    principalArn=CONTROLLER, type="EC2_LINUX"),
                         ("ResourceInUseException", 409))
        # Without a user name EKS makes one of the role's sessions.
        self.assertEqual(self.entry(WORKER, policy=None)["username"],
                         "arn:aws:sts::%s:assumed-role/demo-qvex-worker/{{SessionName}}" % ACCOUNT)
        first = self.eks.list_access_entries(clusterName="demo", maxResults=1)
        second = self.eks.list_access_entries(clusterName="demo", maxResults=1,
                                              nextToken=first["nextToken"])
        self.assertEqual(first["accessEntries"] + second["accessEntries"], [CONTROLLER, WORKER])
        self.assertNotIn("nextToken", second)

        self.eks.delete_access_entry(clusterName="demo", principalArn=CONTROLLER)
        self.assertEqual(self.eks.list_access_entries(clusterName="demo")["accessEntries"],
                         [WORKER])
        for call in (self.eks.describe_access_entry, self.eks.delete_access_entry,
                     self.eks.list_associated_access_policies):
            self.assertEqual(self.error(call, clusterName="demo", principalArn=CONTROLLER),
                             ("ResourceNotFoundException", 404), call)
        self.assertEqual(self.error(self.eks.list_access_entries, clusterName="nowhere"),
                         ("ResourceNotFoundException", 404))

    def test_refused_entries(self):
        cases = [
            ("system: group on STANDARD", {"kubernetesGroups": ["admins", "system:masters"]}),
            ("system: user name on STANDARD", {"username": "system:admin"}),
            ("unknown type", {"type": "EC2"}),
            ("groups on EC2_LINUX", {"type": "EC2_LINUX", "kubernetesGroups": ["nodes"]}),
            ("no such role", {"principalArn": "arn:aws:iam::%s:role/gone-qvex-worker" % ACCOUNT}),
            ("not an IAM principal", {"principalArn": "arn:aws:sts::%s:assumed-role/demo-qvex-"
                                                      "worker/s" % ACCOUNT}),
        ]
        for name, extra in cases:
            with self.subTest(name):
                args = dict({"clusterName": "demo", "principalArn": CONTROLLER}, **extra)
                self.assertEqual(self.error(self.eks.create_access_entry, **args),
                                 ("InvalidParameterException", 400))
        self.assertEqual(self.eks.list_access_entries(clusterName="demo")["accessEntries"], [])
        # A node entry takes no policy and keeps EKS's own identity.
        node = self.entry(WORKER, policy=None, type="EC2_LINUX")
        self.assertEqual((node["username"], node["kubernetesGroups"]),
                         ("system:node:{{EC2PrivateDNSName}}", []))
        self.assertEqual(self.error(self.eks.associate_access_policy, clusterName="demo",
                                    principalArn=WORKER, policyArn=ADMIN,
                                    accessScope={"type": "cluster"}),
                         ("InvalidParameterException", 400))

    def test_policies(self):
        self.entry(policy=None)
        for name, policy, scope in [
                ("unknown policy", POLICY + "AmazonEKSEverything", {"type": "cluster"}),
                ("namespace scope without namespaces", ADMIN, {"type": "namespace"}),
                ("cluster scope with namespaces", ADMIN, {"type": "cluster",
                                                          "namespaces": ["a"]})]:
            with self.subTest(name):
                self.assertEqual(self.error(self.eks.associate_access_policy, clusterName="demo",
                                            principalArn=CONTROLLER, policyArn=policy,
                                            accessScope=scope),
                                 ("InvalidParameterException", 400))
        out = self.eks.associate_access_policy(clusterName="demo", principalArn=CONTROLLER,
                                               policyArn=ADMIN, accessScope={"type": "cluster"})
        self.assertEqual((out["clusterName"], out["principalArn"]), ("demo", CONTROLLER))
        self.assertEqual(out["associatedAccessPolicy"]["accessScope"]["type"], "cluster")
        listed = self.eks.list_associated_access_policies(clusterName="demo",
                                                          principalArn=CONTROLLER)
        self.assertEqual([p["policyArn"] for p in listed["associatedAccessPolicies"]], [ADMIN])
        self.assertEqual(self.eks.list_access_entries(clusterName="demo",
                                                      associatedPolicyArn=ADMIN)["accessEntries"],
                         [CONTROLLER])
        self.eks.disassociate_access_policy(clusterName="demo", principalArn=CONTROLLER,
                                            policyArn=ADMIN)
        self.assertEqual(self.eks.list_associated_access_policies(
            clusterName="demo", principalArn=CONTROLLER)["associatedAccessPolicies"], [])
        self.assertEqual(self.error(self.eks.disassociate_access_policy, clusterName="demo",
                                    principalArn=CONTROLLER, policyArn=ADMIN),
                         ("ResourceNotFoundException", 404))

    def test_mode_per_cluster(self):
        mode = lambda: self.eks.describe_cluster(name="demo")["cluster"]["accessConfig"][
            "authenticationMode"]
        self.assertEqual(mode(), "API_AND_CONFIG_MAP")
        self.entry(WORKER)
        self.sim.set_auth_mode("CONFIG_MAP")
        self.assertEqual(mode(), "CONFIG_MAP")
        for call, args in [(self.eks.create_access_entry, {"principalArn": CONTROLLER}),
                           (self.eks.list_access_entries, {}),
                           (self.eks.describe_access_entry, {"principalArn": WORKER})]:
            self.assertEqual(self.error(call, clusterName="demo", **args),
                             ("InvalidRequestException", 400), call)
        self.sim.set_auth_mode("API")
        self.assertEqual(mode(), "API")
        self.assertEqual(self.eks.list_access_entries(clusterName="demo")["accessEntries"],
                         [WORKER])


class AdmissionTest(AccessCase):
    def test_roles_are_admitted_by_the_mechanism_of_the_mode(self):
        # (aws-auth maps the role, an access entry with the admin policy) -> status by mode
        cases = {
            (False, False): {"CONFIG_MAP": 401, "API_AND_CONFIG_MAP": 401, "API": 401},
            (True, False): {"CONFIG_MAP": 200, "API_AND_CONFIG_MAP": 200, "API": 401},
            (False, True): {"CONFIG_MAP": 401, "API_AND_CONFIG_MAP": 200, "API": 200},
            (True, True): {"CONFIG_MAP": 200, "API_AND_CONFIG_MAP": 200, "API": 200},
        }
        for (in_map, with_entry), want in cases.items():
            self.reset()
            if in_map:
                SIM.fake_api("POST", "/_fake/objects", [mapped(CONTROLLER)])
            if with_entry:
                self.entry(CONTROLLER)
            for mode, code in want.items():
                with self.subTest(aws_auth=in_map, entry=with_entry, mode=mode):
                    self.sim.set_auth_mode(mode)
                    self.assertEqual(self.sim.status_as(CONTROLLER), code)
                    # The other role is known by neither mechanism.
                    self.assertFalse(self.sim.admitted(WORKER))
                    # The operator's own token is let in whatever the mode.
                    self.assertEqual(self.sim.status_as(None), 200)

    def test_what_an_entry_grants(self):
        self.sim.set_auth_mode("API")
        configmap = "/api/v1/namespaces/kube-system/configmaps/aws-auth"
        put = lambda role: self.sim.status_as(role, "PUT", configmap)
        # An entry that grants nothing authenticates, and gets no further than discovery.
        self.entry(CONTROLLER, policy=None)
        self.assertEqual(self.sim.status_as(CONTROLLER), 403)
        self.assertEqual(self.sim.status_as(CONTROLLER, path="/version"), 200)
        self.eks.associate_access_policy(clusterName="demo", principalArn=CONTROLLER,
                                         policyArn=POLICY + "AmazonEKSViewPolicy",
                                         accessScope={"type": "cluster"})
        self.assertEqual((self.sim.status_as(CONTROLLER), put(CONTROLLER)), (200, 403))
        self.entry(WORKER, scope={"type": "namespace", "namespaces": ["qvex"]})
        self.assertEqual(self.sim.status_as(WORKER), 403)
        self.assertEqual(self.sim.status_as(WORKER, path="/api/v1/namespaces/qvex/configmaps"),
                         200)

    def test_a_role_created_again_is_not_bound_by_its_old_entry(self):
        name = "again-qvex-worker"
        arn = self.iam.create_role(RoleName=name, AssumeRolePolicyDocument=TRUST)["Role"]["Arn"]
        self.addCleanup(self.iam.delete_role, RoleName=name)
        SIM.fake_api("POST", "/_fake/objects", [mapped(arn)])
        self.entry(arn)
        self.sim.set_auth_mode("API")
        self.assertTrue(self.sim.admitted(arn))
        self.iam.delete_role(RoleName=name)
        self.iam.create_role(RoleName=name, AssumeRolePolicyDocument=TRUST)
        self.assertEqual(self.sim.status_as(arn), 401)
        # aws-auth maps by name: it lets the new role in.
        self.sim.set_auth_mode("CONFIG_MAP")
        self.assertTrue(self.sim.admitted(arn))
        # The stale entry is still listed, and a fresh one binds the new role.
        self.sim.set_auth_mode("API")
        self.assertEqual(self.eks.list_access_entries(clusterName="demo")["accessEntries"], [arn])
        self.eks.delete_access_entry(clusterName="demo", principalArn=arn)
        self.entry(arn)
        self.assertTrue(self.sim.admitted(arn))


if __name__ == "__main__":
    unittest.main()
