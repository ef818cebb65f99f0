"""The simulated Terraform modules of tests/modules, packed by pack.py and run by the real terraform
against moto and the fake Kubernetes API server: the main.tf files are the module files qvex-setup
writes (tests/render/fixtures) with their source pointed at the packed archive."""

import base64
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import unittest
import urllib.error
import urllib.request

# harness first: importing it puts tests/fakes on the import path.
from harness import SOURCE_DIR, SimulatedCluster

FIXTURES = os.path.join(SOURCE_DIR, "tests", "render", "fixtures")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "modules"))

import pack  # noqa: E402
from precheck_env import KUBE_TOKEN  # noqa: E402

TERRAFORM = shutil.which("terraform")
VERSION = "0.0.15"
PRODUCT_OUTPUTS = {
    "qvex_mgmt_server_public_ip": "string", "qvex_mgmt_server_private_ip": "string",
    "qvex_console_admin_username": "string", "qvex_console_admin_password": "string",
    "environment": "string", "eks_cluster_name": "string", "is_standalone_flow": "bool",
}
LIST = ["list", "string"]
INFRA_OUTPUTS = {
    "vpc_id": "string", "vpc_azs": LIST, "public_subnets": LIST, "private_subnets": LIST,
    "nat_gateways": LIST, "internet_gateway": "string", "eks_cluster_name": "string",
    "eks_cluster_arn": "string", "eks_cluster_endpoint": "string", "eks_cluster_version": "string",
    "eks_cluster_status": "string", "eks_cluster_security_group_id": "string",
    "eks_cluster_certificate_authority_data": "string",
}


class ModuleCase(unittest.TestCase):
    """One simulation and one set of archives per class; one working directory per module file."""

    @classmethod
    def setUpClass(cls):
        if not TERRAFORM:
            raise unittest.SkipTest("terraform is not on the PATH; these tests run the real one")
        # Class cleanups run also when a later step of this set-up fails.
        cls.simulation = SimulatedCluster("modules")
        cls.sim = cls.simulation.start()
        cls.addClassCleanup(cls.simulation.stop)
        cls.tmp = tempfile.mkdtemp(prefix="qvex-modules-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.archives = pack.pack_modules(os.path.join(cls.tmp, "modules"), VERSION)
        cls.env = {
            # /usr/bin's python3 has no boto3: the provisioners must use QVEX_SIM_PYTHON.
            "PATH": os.path.dirname(TERRAFORM) + ":/usr/bin:/bin",
            "HOME": cls.tmp,
            "LANG": "C.UTF-8",
            "CHECKPOINT_DISABLE": "1",
            "TF_IN_AUTOMATION": "1",
            "AWS_CONFIG_FILE": os.path.join(cls.tmp, "no-aws-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(cls.tmp, "no-aws-credentials"),
            **cls.sim.client_env(),
            **cls.sim.module_env(),
        }
        import boto3
        aws = {"region_name": cls.sim.region, "endpoint_url": cls.sim.aws_endpoint,
               "aws_access_key_id": "testing", "aws_secret_access_key": "testing"}
        cls.ec2 = boto3.client("ec2", **aws)
        cls.iam = boto3.client("iam", **aws)
        cls.eks = boto3.client("eks", **aws)

    def module_dir(self, module, fixture, name, replace=()):
        """A working directory holding the fixture's module file, sourced from the archive."""
        with open(os.path.join(FIXTURES, fixture), encoding="utf-8") as f:
            text = f.read()
        text, n = re.subn(r'(?m)^  source = ".*"$', '  source = "%s"' % self.archives[module],
                          text, count=1)
        self.assertEqual(n, 1, fixture)
        for old, new in replace:
            self.assertIn(old, text)
            text = text.replace(old, new)
        wd = tempfile.mkdtemp(prefix=name + "-", dir=self.tmp)
        with open(os.path.join(wd, "main.tf"), "w", encoding="utf-8") as f:
            f.write(text)
        return wd

    def tf(self, wd, *args, env=None):
        e = dict(self.env)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return subprocess.run([TERRAFORM, "-chdir=" + wd, *args, "-no-color"], env=e,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300, check=False)

    def apply(self, wd, env=None):
        """init -upgrade and apply; returns the apply's result. A destroy is queued for cleanup so
        that a failing assertion leaves nothing behind for the next test."""
        r = self.tf(wd, "init", "-upgrade", "-input=false")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.addCleanup(self.tf, wd, "destroy", "-auto-approve", "-input=false", env=env)
        return self.tf(wd, "apply", "-auto-approve", "-input=false", env=env)

    def apply_ok(self, wd, env=None):
        r = self.apply(wd, env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return self.outputs(wd)

    def destroy(self, wd, env=None):
        return self.tf(wd, "destroy", "-auto-approve", "-input=false", env=env)

    def destroy_ok(self, wd, env=None):
        r = self.destroy(wd, env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.outputs(wd), {})

    def outputs(self, wd):
        r = self.tf(wd, "output", "-json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def assertNothingToDoElsewhere(self, wd):
        """The module file and its state in another directory, as a second operator has them:
        what Terraform compares holds no path of the first, so the plan finds no change, and the
        outputs are the state's."""
        other = tempfile.mkdtemp(prefix=os.path.basename(wd) + "-elsewhere-", dir=self.tmp)
        for name in ("main.tf", "terraform.tfstate"):
            shutil.copy(os.path.join(wd, name), other)
        r = self.tf(other, "init", "-input=false")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.tf(other, "plan", "-input=false", "-detailed-exitcode")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("No changes.", r.stdout)
        self.assertEqual(self.outputs(other), self.outputs(wd))

    def assertErrorSays(self, result, text):
        """Terraform wraps a provisioner's message to its terminal width; compare words."""
        self.assertIn(" ".join(text.split()), " ".join(result.stderr.split()))

    def assertOutputTypes(self, outputs, expected, sensitive=()):
        self.assertEqual({k: v["type"] for k, v in outputs.items()}, expected)
        self.assertEqual([k for k, v in outputs.items() if v["sensitive"]], list(sensitive))


class IAMModule(ModuleCase):
    def iam_objects(self, cluster):
        """{name: role names in its instance profile, or None without a profile} for the two
        names, plus whether each role exists."""
        found = {}
        for kind in ("controller", "worker"):
            name = "%s-qvex-%s" % (cluster, kind)
            try:
                self.iam.get_role(RoleName=name)
                role = True
            except self.iam.exceptions.NoSuchEntityException:
                role = False
            try:
                p = self.iam.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
                profile = [r["RoleName"] for r in p["Roles"]]
            except self.iam.exceptions.NoSuchEntityException:
                profile = None
            found[name] = (role, profile)
        return found

    def complete(self, cluster):
        return {"%s-qvex-%s" % (cluster, k): (True, ["%s-qvex-%s" % (cluster, k)])
                for k in ("controller", "worker")}

    def absent(self, cluster):
        return {"%s-qvex-%s" % (cluster, k): (False, None) for k in ("controller", "worker")}

    def test_apply_makes_roles_and_profiles_and_destroy_removes_them(self):
        # "half" starts with only its controller role (the scenario's half-made set): apply
        # completes it instead of failing on the role that exists.
        for cluster, before in (("iam-fresh", self.absent("iam-fresh")),
                                ("half", {"half-qvex-controller": (True, None),
                                          "half-qvex-worker": (False, None)})):
            with self.subTest(cluster=cluster):
                self.assertEqual(self.iam_objects(cluster), before)
                wd = self.module_dir("qvex-iam", "iam_module.tf", cluster,
                                     [('"demo"', '"%s"' % cluster),
                                      ('"us-east-1"', '"%s"' % self.sim.region)])
                self.assertEqual(self.apply_ok(wd), {}, "the IAM module file re-exports nothing")
                self.assertEqual(self.iam_objects(cluster), self.complete(cluster))
                self.assertNothingToDoElsewhere(wd)
                self.destroy_ok(wd)
                self.assertEqual(self.iam_objects(cluster), self.absent(cluster))

    def test_failure_switch(self):
        # (QVEX_SIM_FAIL, apply fails); the module is named exactly: "qvex" is another module.
        cases = [
            ("qvex-iam:create", True),
            ("qkarpenter:destroy, qvex-iam:create", True),
            ("qvex:create", False),
            ("qvex-iam", False),
            ("qvex-iam:destroy", False),
        ]
        for i, (setting, fails) in enumerate(cases):
            with self.subTest(QVEX_SIM_FAIL=setting):
                cluster = "iam-switch-%d" % i
                wd = self.module_dir("qvex-iam", "iam_module.tf", cluster,
                                     [('"demo"', '"%s"' % cluster)])
                r = self.apply(wd, env={"QVEX_SIM_FAIL": setting})
                if fails:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertErrorSays(r, "qvex-sim qvex-iam: create failed on purpose")
                    self.assertEqual(self.iam_objects(cluster), self.absent(cluster))
                else:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(self.iam_objects(cluster), self.complete(cluster))

    def test_destroy_switch_keeps_everything_until_destroy_succeeds(self):
        wd = self.module_dir("qvex-iam", "iam_module.tf", "iam-keep",
                             [('"demo"', '"iam-keep"')])
        self.apply_ok(wd)
        r = self.destroy(wd, env={"QVEX_SIM_FAIL": "qvex-iam:destroy"})
        self.assertNotEqual(r.returncode, 0)
        self.assertErrorSays(r, "qvex-sim qvex-iam: destroy failed on purpose")
        self.assertEqual(self.iam_objects("iam-keep"), self.complete("iam-keep"))
        self.assertIn("module.qvex-iam.terraform_data.iam", self.tf(wd, "state", "list").stdout)
        self.destroy_ok(wd)
        self.assertEqual(self.iam_objects("iam-keep"), self.absent("iam-keep"))


class ProductModule(ModuleCase):
    def instances(self, cluster):
        reservations = self.ec2.describe_instances(Filters=[
            {"Name": "tag:qvex-sim:cluster", "Values": [cluster]}])["Reservations"]
        return [i for r in reservations for i in r["Instances"]]

    def full(self, cluster):
        ids = self.sim.ids
        return self.module_dir("qvex", "qvex_module_full.tf", cluster, [
            ('eks_cluster_name = "demo"', 'eks_cluster_name = "%s"' % cluster),
            ("vpc-0a1b2c3d4e5f60718", ids["vpc"]),
            ("subnet-0123456789abcdef0", ids["private-a"]),
            ('["sg-1", "sg-2"]', '["%s", "%s"]' % (ids["sg-extra"], ids["sg-cluster"])),
            ("ami-0fedcba9876543210", ids["mgmt-new"]),
        ])

    def test_outputs_and_the_server_they_describe(self):
        ids = self.sim.ids
        minimal = lambda: self.module_dir("qvex", "qvex_module_minimal.tf", "prod-min", [
            ('"stack-a"', '"prod-min"'), ("eu-west-1", self.sim.region),
            ('subnet_id = "subnet-1"', 'subnet_id = "%s"' % ids["public-b"]),
            ("ami-1", ids["mgmt-old"])])
        # (cluster, main.tf, QVEX_SIM_MGMT_PUBLIC_IP, standalone, subnet, AMI, groups, protected)
        cases = [
            ("prod-full", lambda: self.full("prod-full"), None, False, ids["private-a"],
             ids["mgmt-new"], {ids["sg-extra"], ids["sg-cluster"]}, True),
            # No nfs_dns_name line and no security groups: the module's defaults hold.
            ("prod-min", minimal, "127.0.0.78", True, ids["public-b"], ids["mgmt-old"], None,
             False),
        ]
        for cluster, make, public_ip, standalone, subnet, ami, groups, protected in cases:
            with self.subTest(cluster=cluster):
                wd = make()
                env = {"QVEX_SIM_MGMT_PUBLIC_IP": public_ip}
                out = self.apply_ok(wd, env)
                # The password is a secret in the module and in the file qvex-setup writes.
                self.assertOutputTypes(out, PRODUCT_OUTPUTS, ["qvex_console_admin_password"])
                [server] = self.instances(cluster)
                self.assertEqual(server["State"]["Name"], "running")
                self.assertEqual((server["SubnetId"], server["ImageId"]), (subnet, ami))
                if groups:
                    self.assertEqual({g["GroupId"] for g in server["SecurityGroups"]}, groups)
                attr = self.ec2.describe_instance_attribute(InstanceId=server["InstanceId"],
                                                            Attribute="disableApiTermination")
                self.assertEqual(attr["DisableApiTermination"]["Value"], protected)
                value = {k: v["value"] for k, v in out.items()}
                self.assertEqual(value["qvex_mgmt_server_private_ip"], server["PrivateIpAddress"])
                self.assertEqual(value["qvex_mgmt_server_public_ip"], public_ip or "127.0.0.77")
                self.assertIs(value["is_standalone_flow"], standalone)
                self.assertEqual((value["environment"], value["eks_cluster_name"]), ("k8s", cluster))
                self.assertTrue(value["qvex_console_admin_username"])
                self.assertGreaterEqual(len(value["qvex_console_admin_password"]), 12)

                # A second apply changes nothing and keeps reading the same outputs.
                r = self.tf(wd, "apply", "-auto-approve", "-input=false")
                self.assertIn("0 added, 0 changed, 0 destroyed", r.stdout)
                self.assertEqual(self.outputs(wd), out)
                self.assertNothingToDoElsewhere(wd)

                # Termination protection does not stop destroy: the module set it itself.
                self.destroy_ok(wd, env)
                self.assertEqual([i["State"]["Name"] for i in self.instances(cluster)],
                                 ["terminated"])

    def test_failed_install_launches_nothing_and_keeps_only_the_input_outputs(self):
        wd = self.full("prod-fail")
        r = self.apply(wd, env={"QVEX_SIM_FAIL": "qvex:create"})
        self.assertNotEqual(r.returncode, 0)
        self.assertErrorSays(r, "qvex-sim qvex: create failed on purpose")
        # Only the pass-through outputs are recorded, so that a later destroy still learns the
        # flow; nothing about a server that does not exist.
        self.assertEqual({k: v["value"] for k, v in self.outputs(wd).items()},
                         {"environment": "k8s", "eks_cluster_name": "prod-fail",
                          "is_standalone_flow": False})
        self.assertEqual(self.instances("prod-fail"), [])


class AutoscalerModule(ModuleCase):
    PATH = "/apis/apps/v1/namespaces/crvkarpenter/deployments/qkarpenter-crv"

    def get_deployment(self):
        ctx = ssl.create_default_context(cafile=self.sim.ca_file)
        req = urllib.request.Request(self.sim.kube_server + self.PATH,
                                     headers={"Authorization": "Bearer " + KUBE_TOKEN})
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_deployment_is_ready_while_installed(self):
        # The fake API server is named by QVEX_SIM_KUBE_*, or found as the endpoint of the EKS
        # cluster the module file names (demo points at it) and entered with an EKS token.
        unset = {"QVEX_SIM_KUBE_SERVER": None, "QVEX_SIM_KUBE_TOKEN": None,
                 "QVEX_SIM_KUBE_CA": None}
        for how, env in (("QVEX_SIM_KUBE_*", None), ("EKS cluster", unset)):
            with self.subTest(how=how):
                self.assertEqual(self.get_deployment()[0], 404)
                wd = self.module_dir("qkarpenter", "qkarpenter_module.tf", "qk")
                out = self.apply_ok(wd, env)
                self.assertEqual(out, {
                    "qkarpenter_namespace": {"sensitive": False, "type": "string",
                                             "value": "crvkarpenter"},
                    "qkarpenter_version": {"sensitive": False, "type": "string",
                                           "value": VERSION}})
                code, dep = self.get_deployment()
                self.assertEqual(code, 200, dep)
                self.assertEqual((dep["status"]["readyReplicas"],
                                  dep["status"]["availableReplicas"]), (1, 1))
                env_vars = dep["spec"]["template"]["spec"]["containers"][0]["env"]
                self.assertIn({"name": "QVEX_MGMT_SERVER", "value": "10.0.12.34"}, env_vars)
                self.assertNothingToDoElsewhere(wd)
                self.destroy_ok(wd, env)
                self.assertEqual(self.get_deployment()[0], 404)


class InfraModule(ModuleCase):
    def stack_vpcs(self, stack):
        return self.ec2.describe_vpcs(Filters=[
            {"Name": "tag:qvex-sim:stack", "Values": [stack]}])["Vpcs"]

    def infra(self, stack, cidr="10.20.0.0/16"):
        return self.module_dir("infra-eks", "infra_module.tf", stack, [
            ('"stack-a"', '"%s"' % stack), ("eu-west-1", self.sim.region),
            ("10.20.0.0/16", cidr)])

    def test_network_and_cluster_that_answers_at_the_fake_api_server(self):
        wd = self.infra("stack-a")
        out = self.apply_ok(wd)
        self.assertOutputTypes(out, INFRA_OUTPUTS)
        v = {k: o["value"] for k, o in out.items()}

        [vpc] = self.stack_vpcs("stack-a")
        self.assertEqual((vpc["VpcId"], vpc["CidrBlock"]), (v["vpc_id"], "10.20.0.0/16"))
        subnets = {s["SubnetId"]: s for s in self.ec2.describe_subnets(
            Filters=[{"Name": "vpc-id", "Values": [v["vpc_id"]]}])["Subnets"]}
        self.assertEqual(set(subnets), set(v["public_subnets"] + v["private_subnets"]))
        self.assertEqual(len(set(v["vpc_azs"])), 2)
        for group in ("public_subnets", "private_subnets"):
            self.assertEqual(sorted(subnets[s]["AvailabilityZone"] for s in v[group]),
                             sorted(v["vpc_azs"]), group)
        self.assertTrue(all(subnets[s]["MapPublicIpOnLaunch"] for s in v["public_subnets"]))

        c = self.eks.describe_cluster(name="stack-a")["cluster"]
        self.assertEqual(
            (v["eks_cluster_name"], v["eks_cluster_arn"], v["eks_cluster_version"],
             v["eks_cluster_status"], v["eks_cluster_endpoint"]),
            (c["name"], c["arn"], c["version"], c["status"], self.sim.kube_server))
        self.assertEqual(c["endpoint"], self.sim.kube_server)
        self.assertEqual(c["resourcesVpcConfig"]["vpcId"], v["vpc_id"])
        self.assertEqual(c["resourcesVpcConfig"]["clusterSecurityGroupId"],
                         v["eks_cluster_security_group_id"])
        self.assertEqual(c["certificateAuthority"]["data"],
                         v["eks_cluster_certificate_authority_data"])
        # What the kubeconfig will hold reaches the API server: the CA verifies it.
        ca = base64.b64decode(v["eks_cluster_certificate_authority_data"]).decode()
        req = urllib.request.Request(v["eks_cluster_endpoint"] + "/version",
                                     headers={"Authorization": "Bearer " + KUBE_TOKEN})
        with urllib.request.urlopen(req, context=ssl.create_default_context(cadata=ca),
                                    timeout=10) as r:
            self.assertEqual(r.status, 200)

        self.assertNothingToDoElsewhere(wd)
        self.destroy_ok(wd)
        with self.assertRaises(self.eks.exceptions.ResourceNotFoundException):
            self.eks.describe_cluster(name="stack-a")
        self.assertEqual(self.stack_vpcs("stack-a"), [])
        self.assertEqual(self.ec2.describe_subnets(Filters=[
            {"Name": "subnet-id", "Values": list(subnets)}])["Subnets"], [])

    def test_a_vpc_too_small_to_split_fails_before_anything_is_made(self):
        wd = self.infra("stack-small", cidr="10.30.0.0/27")
        r = self.apply(wd)
        self.assertNotEqual(r.returncode, 0)
        self.assertErrorSays(r, "vpc_cidr 10.30.0.0/27: an IPv4 block of /26 or larger is needed")
        self.assertEqual(self.stack_vpcs("stack-small"), [])


class Packing(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvex-pack-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_archives_are_reproducible_and_carry_their_version(self):
        a = pack.pack_modules(os.path.join(self.tmp, "a"), VERSION)
        r = subprocess.run([sys.executable, pack.__file__, os.path.join(self.tmp, "b"),
                            "--version", VERSION], capture_output=True, text=True, check=True)
        b = dict(zip(pack.MODULES, r.stdout.splitlines()))
        self.assertEqual({m: os.path.basename(p) for m, p in b.items()}, {
            "qvex": "qvex-0.0.15.tar.gz", "qvex-iam": "qvex-iam-0.0.15.tar.gz",
            "qkarpenter": "qkarpenter-0.0.15.tar.gz", "infra-eks": "infra-eks-0.0.15.tar.gz"})
        for module, path in a.items():
            self.assertEqual(os.path.basename(path), os.path.basename(b[module]))
            with open(path, "rb") as f1, open(b[module], "rb") as f2:
                self.assertEqual(f1.read(), f2.read(), module)
            with tarfile.open(path) as tar:
                members = tar.getmembers()
                names = [m.name for m in members]
                self.assertEqual(names, sorted(names))
                self.assertTrue({"main.tf", "variables.tf", "outputs.tf", "provision.py",
                                 "qvex_sim.py", "no-outputs.tfstate", "version.tf"}
                                <= set(names), names)
                self.assertEqual({(m.mtime, m.uid, m.isfile()) for m in members},
                                 {(pack.MTIME, 0, True)})
                version_tf = tar.extractfile("version.tf").read().decode()
                self.assertIn('module_version = "%s"' % VERSION, version_tf)

    def test_a_version_that_cannot_name_a_file_is_refused(self):
        for version in ("", "../0.0.15", "1.0/x", "-rc"):
            with self.subTest(version=version):
                with self.assertRaises(ValueError):
                    pack.pack_modules(self.tmp, version)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
