"""A shared state store: the built binary with the real terraform on the simulated modules
(tests/modules), its state and module files in a bucket of the simulation's moto, and two
operators, each with a HOME of their own, working on one installation."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import uuid

# harness first: importing it puts tests/fakes on the import path.
from harness import Sandbox, SimulatedCluster, SimulatedSandbox, terraform_processes

import boto3
import sshd_env
from aws_proxy import AWSProxy
from aws_objects import (iam_objects, live_bucket_keys, live_product_instances, remove_iam_objects,
                         terminate_product_instances)
from precheck_env import aws_auth, aws_node, ebs_csi_node

SIM = SimulatedCluster("store")
# The management server of the simulated product module, on a loopback address of its own.
ADDRESS = sshd_env.free_address() or "127.0.0.77"
SSHD = {}


def setUpModule():
    SIM.start()


def management_server():
    """The sshd that answers at the product module's address, started on first use; None, with
    the reason in WHY_NOT, where this machine cannot run one."""
    if "server" not in SSHD:
        why_not = sshd_env.available(ADDRESS)
        SSHD["why_not"] = why_not
        SSHD["server"] = None
        if not why_not:
            SSHD["server"] = sshd_env.SSHServer(os.path.join(SIM.dir, "sshd"), ADDRESS)
            SIM.add_cleanup(SSHD["server"].stop)
    return SSHD["server"]


def tearDownModule():
    SIM.stop()


class StoreCase(SimulatedSandbox):
    simulation = SIM

    def s3_endpoint(self):
        """Where the store's bucket lives: the simulation's moto."""
        return self.sim.aws_endpoint

    def setUp(self):
        super().setUp()
        self.use_simulated_modules()
        self.s3 = boto3.client("s3", endpoint_url=self.s3_endpoint(),
                               region_name=self.sim.region, aws_access_key_id="testing",
                               aws_secret_access_key="testing")
        self.bucket = "qvex-store-" + uuid.uuid4().hex[:12]
        self.s3.create_bucket(Bucket=self.bucket)
        self.addCleanup(self.remove_bucket)
        self.store = "s3://%s/team" % self.bucket
        self.copy_kubeconfig()
        self.env["QVEX_SIM_MGMT_PUBLIC_IP"] = ADDRESS
        # The second operator: a HOME of their own, the same kubeconfig, the store by variable.
        self.other_home = os.path.join(self.tmp, "other-home")
        os.makedirs(os.path.join(self.other_home, ".kube"))
        shutil.copy(os.path.join(self.home, ".kube", "config"),
                    os.path.join(self.other_home, ".kube", "config"))
        self.other = {"HOME": self.other_home, "QVEX_STATE_STORE": self.store}

    def remove_bucket(self):
        for key in self.objects():
            self.s3.delete_object(Bucket=self.bucket, Key=key)
        self.s3.delete_bucket(Bucket=self.bucket)

    def objects(self):
        pages = self.s3.get_paginator("list_objects_v2").paginate(Bucket=self.bucket)
        return sorted(o["Key"] for page in pages for o in page.get("Contents", []))

    def live_objects(self):
        """The bucket's objects but the tombstones that completed destroys leave."""
        return live_bucket_keys(self.s3, self.bucket)

    def cluster_dir(self, home=None):
        return os.path.join(home or self.home, ".qvex", "demo")

    def module_dir(self, module, home=None):
        return os.path.join(self.cluster_dir(home), module + ".state")

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def ok(self, *args, env=None, timeout=300):
        r = self.run_qvex(*args, env=env, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        return r.stdout.decode()

    def assert_plan_finds_nothing(self, module, env=None):
        """plan of one module finds the installation as it is: Terraform's own "No changes."."""
        out = self.ok("plan", "-c", "demo", "--module", module, env=env)
        self.assertIn("No changes.", out)
        self.assertNotIn("to change", out)
        return out

    def prepare(self, env=None, store=True):
        """apply-iam and precheck as the first operator, with --state-store (or, store=False,
        with local state): the product module written, not applied."""
        self.addCleanup(remove_iam_objects(self.sim))
        self.addCleanup(terminate_product_instances, self.sim)
        option = ["--state-store", self.store] if store else []
        self.ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                self.modules, *option, env=env)
        self.ok("precheck", "-c", "demo", "--region", "us-east-1", "--ssh-key-pair-name",
                "demo-key", "--module-src-dir", self.modules, *option, env=env)

    def install(self, env=None, store=True):
        """prepare(), then apply."""
        self.prepare(env, store)
        self.ok("apply", "-c", "demo", *(["--state-store", self.store] if store else []),
                env=env)

    def terraform_outputs(self, module, home=None):
        r = subprocess.run([os.path.join(self.bin, "terraform"),
                            "-chdir=" + self.module_dir(module, home), "output", "-json"],
                           env={**self.env, "HOME": home or self.home}, capture_output=True,
                           timeout=120, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def world(self):
        """What a refused run must leave as it was: every file of both operators' cluster
        directories, the bucket's objects with their ETags, the simulated account's N-Surge IAM
        objects and live product instances."""
        files = {}
        for home in (self.home, self.other_home):
            for d, _, names in os.walk(self.cluster_dir(home)):
                for n in names:
                    with open(os.path.join(d, n), "rb") as f:
                        files[os.path.join(d, n)] = f.read()
        etags = {k: self.s3.head_object(Bucket=self.bucket, Key=k)["ETag"] for k in self.objects()}
        return files, etags, iam_objects(self.sim), sorted(live_product_instances(self.sim))

    def refused(self, *args, env=None):
        r = self.run_qvex(*args, env=env, timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 1, out)
        return out

    def start_held_apply(self, gate, env=None, module="qvex", args=("apply", "-c", "demo")):
        """The first operator's apply (or args), held in module's create until gate exists;
        returns once Terraform holds the state's lock and waits."""
        e = {"QVEX_SIM_GATE": "%s:create:%s" % (module, gate)}
        e.update(env or {})
        p = self.start_qvex(*args, env=e)
        self.addCleanup(self.end_process, p, gate)
        deadline = time.monotonic() + 120
        while not os.path.exists(gate + ".reached"):
            self.assertLess(time.monotonic(), deadline, "the provisioner never reached the gate")
            self.assertIsNone(p.poll(), p.stdout.read() if p.poll() is not None else "")
            time.sleep(0.1)
        return p

    def end_process(self, p, gate):
        with open(gate, "w", encoding="utf-8"):
            pass
        if p.poll() is None:
            p.communicate(timeout=120)
        else:
            p.communicate()


class TwoOperators(StoreCase):

    def test_an_installation_is_worked_on_from_a_second_home(self):
        # The cluster as EKS leaves it, for eksconfig.
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", [aws_node(), ebs_csi_node(), aws_auth()])
        self.install()
        self.ok("eksconfig", "-c", "demo", "--module-src-dir", self.modules)
        self.assertEqual(self.objects(), [
            "team/demo/installation.json",
            "team/demo/qkarpenter.tfstate", "team/demo/qkarpenter/main.tf",
            "team/demo/qvex-iam.tfstate", "team/demo/qvex-iam/main.tf",
            "team/demo/qvex.tfstate", "team/demo/qvex/main.tf"])
        self.assertEqual(iam_objects(self.sim), {"role/controller", "role/worker",
                                                 "profile/controller", "profile/worker"})
        self.assertEqual(len(live_product_instances(self.sim)), 1)
        for module in ("qvex", "qvex-iam"):
            d = self.module_dir(module)
            self.assertFalse(os.path.exists(os.path.join(d, "terraform.tfstate")), module)
            self.assertIn('key = "team/demo/%s.tfstate"' % module,
                          self.read(os.path.join(d, "backend.tf")))
        self.assertEqual(self.read(os.path.join(self.cluster_dir(), ".state-store")),
                         self.store + "\n")
        # The program's own objects are encrypted as Terraform's states are, so a bucket policy
        # that requires encryption takes them all.
        self.assertEqual({k: self.s3.head_object(Bucket=self.bucket, Key=k).get(
            "ServerSideEncryption") for k in self.objects()},
            {k: "AES256" for k in self.objects()})

        # The second operator brings the module files down and plans against the shared state:
        # it is the first operator's, and their own directories differ in nothing Terraform
        # compares, so there is nothing to do.
        self.assert_plan_finds_nothing("product", env=self.other)
        self.assert_plan_finds_nothing("iam", env=self.other)
        for module in ("qvex", "qvex-iam"):
            self.assertEqual(self.read(os.path.join(self.module_dir(module), "main.tf")),
                             self.read(os.path.join(self.module_dir(module, self.other_home),
                                                    "main.tf")), module)

        # A module file rewritten by the first operator reaches the second; one the second
        # changed by hand is refused there, and nothing is overwritten.
        self.ok("precheck", "-c", "demo", "--region", "us-east-1", "--ssh-key-pair-name",
                "other-key", "--module-src-dir", self.modules, "--override-existing-params")
        theirs = os.path.join(self.module_dir("qvex", self.other_home), "main.tf")
        self.assert_plan_finds_nothing("iam", env=self.other)
        self.assertIn('"other-key"', self.read(theirs))
        with open(theirs, "a", encoding="utf-8") as f:
            f.write("# by hand\n")
        r = self.run_qvex("plan", "-c", "demo", "--module", "iam", env=self.other)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error: the module file \"%s\" differs from its copy in the state store "
                      "and was changed here since the last sync" % theirs,
                      r.stdout.decode() + r.stderr.decode())
        self.assertTrue(self.read(theirs).endswith("# by hand\n"))
        self.assertNotIn("# by hand", self.s3.get_object(
            Bucket=self.bucket, Key="team/demo/qvex/main.tf")["Body"].read().decode())

        # The second operator reaches the management server at the address the shared state
        # holds (its key is theirs to bring).
        server = management_server()
        if server is not None:
            os.remove(theirs)
            r = self.run_qvex("post-install", "-c", "demo", "--ssh-username", "root", "-i",
                              server.user_key, env=self.other, timeout=300)
            out = r.stdout.decode() + r.stderr.decode()
            self.assertEqual(r.returncode, 0, out)
            self.assertIn("qcomputed.service", out)
            self.assertIn("Version: dev\n", out)

        # The second operator, the hand edit undone, removes the installation: everything the
        # modules made, the store's objects, their own directory.
        if os.path.exists(theirs):
            os.remove(theirs)
        record = json.loads(self.s3.get_object(
            Bucket=self.bucket, Key="team/demo/installation.json")["Body"].read())
        out = self.ok("destroy", "-c", "demo", env=self.other)
        self.assertEqual(out.count("Destroy complete!"), 3, out)
        self.assertEqual(iam_objects(self.sim), set())
        self.assertEqual(live_product_instances(self.sim), [])
        self.assertFalse(os.path.exists(self.cluster_dir(self.other_home)))
        # In place of the record, the tombstone: which installation went, by whom, when.
        self.assertEqual(self.objects(), ["team/demo/installation.json"])
        tombstone = json.loads(self.s3.get_object(
            Bucket=self.bucket, Key="team/demo/installation.json")["Body"].read())
        self.assertEqual({k: tombstone[k] for k in ("account", "region", "cluster")},
                         {k: record[k] for k in ("account", "region", "cluster")})
        self.assertEqual(tombstone["destroyedInstallation"], record["installation"])
        self.assertNotIn("installation", tombstone)
        self.assertRegex(tombstone["destroyedBy"], r"^\S+@\S+$")
        self.assertRegex(tombstone["destroyedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


class Gone(StoreCase):
    """What the store lost, told apart from what another operator destroyed."""

    def test_objects_gone_from_the_store_stop_the_next_command_instead_of_installing_anew(self):
        self.install()
        before = self.world()
        # Emptied (or deleted and made again) between two commands. (The product's state came
        # with the apply, after the last sync: its module file is missed in its place.)
        for key in self.objects():
            self.s3.delete_object(Bucket=self.bucket, Key=key)
        for args in (["apply", "-c", "demo"], ["plan", "-c", "demo", "--module", "product"]):
            out = self.refused(*args)
            self.assertIn('Error: the state store %s no longer holds objects of cluster "demo" '
                          'that this machine\'s working copy "%s" has seen there: '
                          "team/demo/qvex-iam.tfstate, team/demo/qvex-iam/main.tf, "
                          "team/demo/qvex/main.tf; nothing was changed, and nothing is installed "
                          "anew over them: restore them (if the bucket keeps versions: aws s3api "
                          "list-object-versions --bucket %s --prefix team/demo/)"
                          % (self.store, self.cluster_dir(), self.bucket), out)
        self.assertEqual(self.world()[0], before[0])
        self.assertEqual(self.objects(), [])
        self.assertEqual(len(live_product_instances(self.sim)), 1)

    def test_a_working_copy_of_an_installation_another_operator_destroyed_is_removed(self):
        self.install()
        self.ok("plan", "-c", "demo", "--module", "product", env=self.other)
        old = json.loads(self.s3.get_object(Bucket=self.bucket,
                                            Key="team/demo/installation.json")["Body"].read())
        self.ok("destroy", "-c", "demo")
        out = self.refused("apply", "-c", "demo", env=self.other)
        self.assertRegex(out, r'Error: cluster "demo"\'s installation in the state store %s was '
                         r"destroyed by \S+@\S+ at \d{4}-\d\d-\d\dT[0-9:]+Z; this machine's "
                         r'working copy "%s" is removed, and nothing was installed: run the '
                         r"command again to install anew\n"
                         % (self.store, self.cluster_dir(self.other_home)))
        self.assertFalse(os.path.exists(self.cluster_dir(self.other_home)))
        self.assertEqual(live_product_instances(self.sim), [])
        self.assertEqual(iam_objects(self.sim), set())

        # A new installation of the name takes the tombstone's place.
        self.addCleanup(remove_iam_objects(self.sim))
        self.ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                self.modules, env=self.other)
        new = json.loads(self.s3.get_object(Bucket=self.bucket,
                                            Key="team/demo/installation.json")["Body"].read())
        self.assertNotIn("destroyedInstallation", new)
        self.assertNotEqual(new["installation"], old["installation"])
        self.assertEqual(iam_objects(self.sim), {"role/controller", "role/worker",
                                                 "profile/controller", "profile/worker"})
        self.ok("destroy", "-c", "demo", env=self.other)


class Locks(StoreCase):

    def test_two_applies_at_once_one_is_told_who_holds_the_lock(self):
        self.prepare()
        gate = os.path.join(self.tmp, "gate")
        first = self.start_held_apply(gate)
        r = self.run_qvex("apply", "-c", "demo", env=self.other, timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 1, out)
        theirs = self.module_dir("qvex", self.other_home)
        self.assertEqual(out.count("is locked by"), 1, out)
        self.assertRegex(out, r'Error: .*the Terraform state of module "qvex" is locked by \S+@\S+ '
                         r"since \d{4}-\d\d-\d\d [^;]* for apply; wait for that run to end, or, if "
                         r"it died, release the lock with: terraform -chdir=%s force-unlock "
                         r"[0-9a-f-]{36} \(releasing a lock deletes its object: it needs "
                         r"s3:DeleteObject on the state store's objects\)\n" % theirs)
        # The first goes on and finishes; its state is whole.
        with open(gate, "w", encoding="utf-8"):
            pass
        out, _ = first.communicate(timeout=300)
        self.assertEqual(first.returncode, 0, out)
        self.assertEqual(len(live_product_instances(self.sim)), 1)
        out = self.ok("plan", "-c", "demo", "--module", "product")
        self.assertIn("No changes.", out)
        # The second operator's apply again, now through the checked plan of the first's state:
        # still one server.
        out = self.ok("apply", "-c", "demo", env=self.other)
        self.assertIn("No changes.", out)
        self.assertEqual(len(live_product_instances(self.sim)), 1)

    def test_a_killed_terraform_leaves_a_lock_that_the_message_releases(self):
        self.prepare()
        gate = os.path.join(self.tmp, "gate")
        first = self.start_held_apply(gate)
        mine = self.module_dir("qvex")
        pids = terraform_processes(mine)
        self.assertTrue(pids)
        # Terraform and its provisioner, at once: nothing releases the lock.
        os.killpg(os.getpgid(pids[0]), signal.SIGKILL)
        out, _ = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 1, out)

        r = self.run_qvex("apply", "-c", "demo", env=self.other, timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 1, out)
        line = next(l for l in out.splitlines() if "force-unlock" in l)
        words = line[line.index("terraform -chdir="):line.index(" (releasing")].split()
        # As printed, with -force in place of the answer to Terraform's question.
        self.assertEqual(words[2], "force-unlock")
        unlock = subprocess.run([os.path.join(self.bin, "terraform"), words[1], words[2], "-force",
                                 *words[3:]],
                                env={**self.env, **self.other}, capture_output=True,
                                timeout=120, check=False)
        self.assertEqual(unlock.returncode, 0, unlock.stderr)
        self.ok("apply", "-c", "demo", env=self.other)
        self.assertEqual(len(live_product_instances(self.sim)), 1)


class WrongInstallation(StoreCase):
    """An installation knows whose it is (account, region, cluster): a run that acts in another
    account or region is refused before it brings anything down, writes a file or runs Terraform,
    and an installation made before records existed is adopted only when its states agree."""

    def account_keys(self, account):
        """Credentials of another simulated account: moto's answer to AssumeRole into it."""
        sts = boto3.client("sts", endpoint_url=self.sim.aws_endpoint, region_name=self.sim.region,
                           aws_access_key_id="testing", aws_secret_access_key="testing")
        c = sts.assume_role(RoleArn="arn:aws:iam::%s:role/operator" % account,
                            RoleSessionName="operator-b")["Credentials"]
        return {"AWS_ACCESS_KEY_ID": c["AccessKeyId"],
                "AWS_SECRET_ACCESS_KEY": c["SecretAccessKey"],
                "AWS_SESSION_TOKEN": c["SessionToken"]}

    def wrong(self, where, region, account, way_on, room):
        return ('Error: cluster "demo" %s is the installation of account 123456789012, region '
                'us-east-1; this run acts in account %s, region %s, so nothing was changed: to '
                'work on that installation, %s; to install cluster "demo" of account %s, region '
                '%s as well, give it %s\n' % (where, account, region, way_on, account, region,
                                               room))

    def test_operators_of_another_region_or_account_are_refused_before_anything_changes(self):
        self.install()
        before = self.world()
        where = "in the state store " + self.store
        room = "its own prefix in the store (--state-store s3://%s/OTHER-PREFIX)" % self.bucket
        west = dict(self.other, AWS_REGION="us-west-2")
        out = self.refused("precheck", "-c", "demo", "--region", "us-west-2",
                           "--ssh-key-pair-name", "demo-key", "--module-src-dir", self.modules,
                           "--override-existing-params", env=west)
        self.assertIn(self.wrong(where, "us-west-2", "123456789012",
                                 "run with --region us-east-1", room), out)
        for args in (["plan", "-c", "demo", "--module", "product"], ["destroy", "-c", "demo"]):
            out = self.refused(*args, env=west)
            self.assertIn(self.wrong(where, "us-west-2", "123456789012",
                                     "set its region us-east-1 (AWS_REGION, or the region of the "
                                     "profile in use)", room), out)
        # Another account, same region and name.
        other_account = dict(self.other, **self.account_keys("222222222222"))
        for args in (["precheck", "-c", "demo", "--region", "us-east-1", "--ssh-key-pair-name",
                      "demo-key", "--module-src-dir", self.modules, "--override-existing-params"],
                     ["destroy", "-c", "demo"]):
            out = self.refused(*args, env=other_account)
            self.assertIn(self.wrong(where, "us-east-1", "222222222222",
                                     "use credentials of account 123456789012 (--aws-profile, "
                                     "or AWS_PROFILE)", room), out)
        self.assertEqual(self.world(), before)
        self.assertFalse(os.path.exists(self.cluster_dir(self.other_home)))

        # The installation's own operator goes on as before.
        self.assertIn("No changes.", self.ok("plan", "-c", "demo", "--module", "product"))
        self.ok("destroy", "-c", "demo")
        self.assertEqual(self.live_objects(), [])

    def test_one_machine_keeps_one_installation_of_a_name(self):
        self.prepare(store=False)
        with open(os.path.join(self.cluster_dir(), ".installation.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual({k: record[k] for k in ("account", "region", "cluster")},
                         {"account": "123456789012", "region": "us-east-1", "cluster": "demo"})
        before = self.world()
        where = "in " + self.cluster_dir()
        room = "its own configuration root (run it with another HOME)"
        out = self.refused("apply-iam", "-c", "demo", "--region", "us-west-2",
                           "--module-src-dir", self.modules)
        self.assertIn(self.wrong(where, "us-west-2", "123456789012",
                                 "run with --region us-east-1", room), out)
        out = self.refused("destroy", "-c", "demo", env={"AWS_REGION": "us-west-2"})
        self.assertIn(self.wrong(where, "us-west-2", "123456789012",
                                 "set its region us-east-1 (AWS_REGION, or the region of the "
                                 "profile in use)", room), out)
        self.assertEqual(self.world(), before)
        self.ok("destroy", "-c", "demo")
        self.assertFalse(os.path.exists(self.cluster_dir()))

    def test_two_installations_of_one_name_live_side_by_side_under_two_prefixes(self):
        """ann's demo of account 123456789012 and bob's demo of account 222222222222, one bucket:
        each under a prefix of its own, each removed by its own operator, the other untouched."""
        east = "s3://%s/team-a" % self.bucket
        west = "s3://%s/team-b" % self.bucket
        bob = dict(self.account_keys("222222222222"), HOME=self.other_home)
        bob_keys = {k.lower(): v for k, v in bob.items() if k.startswith("AWS_")}
        bob_iam = boto3.client("iam", endpoint_url=self.sim.aws_endpoint,
                               region_name=self.sim.region, **bob_keys)
        bob_eks = boto3.client("eks", endpoint_url=self.sim.aws_endpoint,
                               region_name=self.sim.region, **bob_keys)
        bob_eks.create_cluster(name="demo", roleArn="arn:aws:iam::222222222222:role/eks",
                               resourcesVpcConfig={"subnetIds": ["subnet-0b0b0b0b"]})
        self.addCleanup(bob_eks.delete_cluster, name="demo")
        self.addCleanup(remove_iam_objects(self.sim))

        def bob_roles():
            return sorted(r["RoleName"] for r in bob_iam.list_roles()["Roles"]
                          if r["RoleName"].startswith("demo-qvex-"))

        def record(prefix):
            return json.loads(self.s3.get_object(
                Bucket=self.bucket, Key=prefix + "/demo/installation.json")["Body"].read())

        self.ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                self.modules, "--state-store", east)
        self.ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                self.modules, "--state-store", west, env=bob)
        self.assertEqual(record("team-a")["account"], "123456789012")
        self.assertEqual(record("team-b")["account"], "222222222222")
        self.assertEqual(bob_roles(), ["demo-qvex-controller", "demo-qvex-worker"])
        both = iam_objects(self.sim)
        self.assertEqual(both, {"role/controller", "role/worker", "profile/controller",
                                "profile/worker"})
        ann_objects = [k for k in self.objects() if k.startswith("team-a/")]

        # Each operator's next command goes to their own installation without the option.
        out = self.ok("destroy", "-c", "demo", env=bob)
        self.assertIn("Destroy complete!", out)
        self.assertEqual(bob_roles(), [])
        self.assertEqual(iam_objects(self.sim), both)
        self.assertEqual(self.live_objects(), ann_objects)
        self.ok("destroy", "-c", "demo")
        self.assertEqual(iam_objects(self.sim), set())
        self.assertEqual(self.live_objects(), [])

    def test_two_installations_of_one_name_in_two_regions_under_two_prefixes(self):
        """ann's demo of us-east-1 and bob's demo of us-west-2, one account, one bucket: bob finds
        the account's N-Surge roles made by ann's installation and makes none; his destroy leaves
        them and ann's objects alone."""
        east = "s3://%s/east" % self.bucket
        west = "s3://%s/west" % self.bucket
        eks_west = boto3.client("eks", endpoint_url=self.sim.aws_endpoint, region_name="us-west-2",
                                aws_access_key_id="testing", aws_secret_access_key="testing")
        eks_west.create_cluster(name="demo", roleArn="arn:aws:iam::123456789012:role/eks",
                                resourcesVpcConfig={"subnetIds": ["subnet-0w0w0w0w"]})
        self.addCleanup(eks_west.delete_cluster, name="demo")
        self.addCleanup(remove_iam_objects(self.sim))
        bob = {"HOME": self.other_home, "AWS_REGION": "us-west-2"}

        self.ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                self.modules, "--state-store", east)
        self.ok("apply-iam", "-c", "demo", "--region", "us-west-2", "--module-src-dir",
                self.modules, "--state-store", west, env=bob)
        records = {p: json.loads(self.s3.get_object(
            Bucket=self.bucket, Key=p + "/demo/installation.json")["Body"].read())["region"]
            for p in ("east", "west")}
        self.assertEqual(records, {"east": "us-east-1", "west": "us-west-2"})
        roles = iam_objects(self.sim)
        self.assertEqual(roles, {"role/controller", "role/worker", "profile/controller",
                                 "profile/worker"})
        ann_objects = [k for k in self.objects() if k.startswith("east/")]

        self.ok("destroy", "-c", "demo", env=bob)
        self.assertEqual(iam_objects(self.sim), roles)
        self.assertEqual(self.live_objects(), ann_objects)
        self.assertFalse(os.path.exists(self.cluster_dir(self.other_home)))
        self.ok("destroy", "-c", "demo")
        self.assertEqual(iam_objects(self.sim), set())
        self.assertEqual(self.live_objects(), [])

    def test_a_kubeconfig_context_of_another_cluster_is_refused_before_any_kubernetes_call(self):
        """The kubeconfig's current context is another cluster's (create-standalone switched it to
        its stack, say): eksconfig of demo must not write there."""
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", [aws_node(), ebs_csi_node(), aws_auth()])
        kubeconfig = os.path.join(self.home, ".kube", "config")
        view = json.loads(subprocess.run(
            ["kubectl", "config", "view", "--raw", "-o", "json", "--kubeconfig", kubeconfig],
            capture_output=True, check=True).stdout)
        user = view["contexts"][0]["context"]["user"]
        stack = "https://0FFFF0123.yl4.us-east-1.eks.amazonaws.com"
        for args in (["set-cluster", "stack", "--server", stack],
                     ["set-context", "stack", "--cluster", "stack", "--user", user],
                     ["use-context", "stack"]):
            subprocess.run(["kubectl", "config", *args, "--kubeconfig", kubeconfig],
                           capture_output=True, check=True)
        with open(kubeconfig, "rb") as f:
            kubeconfig_before = f.read()
        objects_before = self.fake_api("GET", "/_fake/objects")
        self.fake_api("POST", "/_fake/stats/reset")
        out = self.refused("eksconfig", "-c", "demo", "--module-src-dir", self.modules)
        self.assertIn(
            "Error: failed to configure EKS: failed to configuring Q-Vex IAM authentication: "
            "failed to apply IAM auth: the kubeconfig's context \"stack\" (\"%s\") reaches the "
            "EKS endpoint %s, not the endpoint of cluster \"demo\" (%s); nothing was changed: "
            "give --kubeconfig a kubeconfig whose current context is cluster \"demo\"'s, or make "
            "that context the current one with kubectl config use-context\n"
            % (kubeconfig, stack, self.sim.kube_server), out)
        self.assertEqual(self.fake_api("GET", "/_fake/objects"), objects_before)
        # Not one request reached a cluster.
        self.assertEqual(self.fake_api("GET", "/_fake/stats")["log"], [])
        with open(kubeconfig, "rb") as f:
            self.assertEqual(f.read(), kubeconfig_before)

    def test_an_installation_without_record_is_adopted_only_when_its_states_agree(self):
        self.prepare(store=False)
        record = os.path.join(self.cluster_dir(), ".installation.json")
        with open(record, encoding="utf-8") as f:
            first = json.load(f)
        # As an earlier version left it: the next command checks the states and records it.
        os.remove(record)
        self.ok("plan", "-c", "demo", "--module", "iam")
        with open(record, encoding="utf-8") as f:
            adopted = json.load(f)
        self.assertEqual({k: adopted[k] for k in ("account", "region", "cluster")},
                         {k: first[k] for k in ("account", "region", "cluster")})

        # A state that names another account's role is refused, and nothing is recorded.
        os.remove(record)
        state_path = os.path.join(self.module_dir("qvex-iam"), "terraform.tfstate")
        with open(state_path, encoding="utf-8") as f:
            state = f.read()
        foreign = "arn:aws:iam::222222222222:role/demo-qvex-controller"
        planted = json.loads(state)
        planted["outputs"]["planted_role_arn"] = {"value": foreign, "type": "string"}
        with open(state_path, "w", encoding="utf-8") as f:
            json.dump(planted, f)
        before = self.world()
        out = self.refused("plan", "-c", "demo", "--module", "iam")
        self.assertIn('Error: the Terraform state of module "qvex-iam" in %s names %s, and '
                      'cluster "demo" in %s is the installation of account 222222222222, region '
                      'us-east-1; this run acts in account 123456789012, region us-east-1, so '
                      'nothing was changed' % (self.cluster_dir(), foreign, self.cluster_dir()),
                      out)
        self.assertEqual(self.world(), before)
        self.assertFalse(os.path.exists(record))
        with open(state_path, "w", encoding="utf-8") as f:
            f.write(state)

        # In a store: a prefix without record is adopted by the next operator's first command.
        self.ok("share", "-c", "demo", "--state-store", self.store)
        self.s3.delete_object(Bucket=self.bucket, Key="team/demo/installation.json")
        self.ok("plan", "-c", "demo", "--module", "product", env=self.other)
        stored = json.loads(self.s3.get_object(Bucket=self.bucket,
                                               Key="team/demo/installation.json")["Body"].read())
        self.assertEqual({k: stored[k] for k in ("account", "region", "cluster")},
                         {k: first[k] for k in ("account", "region", "cluster")})
        with open(os.path.join(self.cluster_dir(self.other_home), ".installation.json"),
                  encoding="utf-8") as f:
            self.assertEqual(json.load(f), stored)
        self.ok("destroy", "-c", "demo")


class Boundaries(StoreCase):
    """What a destroy may delete in the store, and a store inside another's installation."""

    def test_destroy_deletes_only_the_objects_it_wrote_and_none_when_a_module_fails(self):
        # Another store's installation whose prefix lies inside demo's, and files someone keeps
        # beside demo's objects: none of them is demo's to delete.
        others = ["team/demo/x/installation.json", "team/demo/x/qvex.tfstate",
                  "team/demo/x/qvex/main.tf", "team/demo/notes.txt", "team/demo/infra-..",
                  "team/demo/qvex-old/main.tf", "team/demo/qvex.tfstate.bak"]
        for key in others:
            self.s3.put_object(Bucket=self.bucket, Key=key, Body=b"kept\n")
        self.prepare()
        before = self.world()

        # One module's destroy fails: every object stays, its state first of all.
        r = self.run_qvex("destroy", "-c", "demo", env={"QVEX_SIM_FAIL": "qvex-iam:destroy"},
                          timeout=300)
        self.assertEqual(r.returncode, 1, r.stdout.decode() + r.stderr.decode())
        # (Terraform may write an empty state for the module that was never applied.)
        self.assertLessEqual(set(before[1]), set(self.objects()))

        self.ok("destroy", "-c", "demo")
        self.assertEqual(self.live_objects(), sorted(others))
        for key in others:
            self.assertEqual(self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read(),
                             b"kept\n")

    def test_a_record_or_backend_file_that_points_elsewhere_is_refused_and_nothing_rewritten(self):
        self.prepare()
        cluster = self.cluster_dir()
        address = os.path.join(cluster, ".state-store")
        backends = {m: os.path.join(self.module_dir(m), "backend.tf") for m in ("qvex", "qvex-iam")}
        elsewhere = "qvex-store-" + uuid.uuid4().hex[:12]
        self.s3.create_bucket(Bucket=elsewhere)
        self.addCleanup(self.s3.delete_bucket, Bucket=elsewhere)
        before = self.world()

        with open(address, "w", encoding="utf-8") as f:
            f.write("s3://%s/team\n" % elsewhere)
        out = self.refused("plan", "-c", "demo", "--module", "product")
        self.assertIn('Error: cluster "demo"\'s record of its state store ("%s") names s3://%s/team, '
                      'but "%s" keeps the state in bucket "%s" at key '
                      '"team/demo/qkarpenter.tfstate"; nothing was changed'
                      % (address, elsewhere, os.path.join(self.module_dir("qkarpenter"),
                                                          "backend.tf"), self.bucket),
                      out)
        self.assertNotIn("migrate-state", out)
        self.assertNotIn("Contents", self.s3.list_objects_v2(Bucket=elsewhere))
        with open(address, "w", encoding="utf-8") as f:
            f.write(self.store + "\n")
        self.assertEqual(self.world(), before)

        # A hand edit of a backend file is refused like one of a module file.
        with open(backends["qvex"], "a", encoding="utf-8") as f:
            f.write("# by hand\n")
        edited = self.read(backends["qvex"])
        out = self.refused("plan", "-c", "demo", "--module", "iam")
        self.assertIn('Error: the backend file "%s" is not what the program writes for the state '
                      "store %s (changed by hand?); nothing was changed: undo the change, or "
                      "remove the file to have it written anew\n" % (backends["qvex"], self.store),
                      out)
        self.assertEqual(self.read(backends["qvex"]), edited)
        os.remove(backends["qvex"])
        self.assertIn("No changes.", self.ok("plan", "-c", "demo", "--module", "iam"))
        self.assertEqual(self.read(backends["qvex"]).encode(), before[0][backends["qvex"]])
        self.ok("destroy", "-c", "demo")

    def test_a_store_inside_another_installations_objects_is_refused(self):
        self.prepare()
        before = self.world()
        inner = "s3://%s/team/demo" % self.bucket
        r = self.run_qvex("apply-iam", "-c", "other", "--region", "us-east-1",
                          "--module-src-dir", self.modules, "--state-store", inner, timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 1, out)
        self.assertIn('Error: the state store %s lies inside the objects of cluster "demo" of '
                      "account 123456789012, region us-east-1 in the state store %s; nothing was "
                      "changed: give this store a prefix outside s3://%s/team/demo/\n"
                      % (inner, self.store, self.bucket), out)
        self.assertEqual(self.world(), before)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".qvex", "other")))
        self.ok("destroy", "-c", "demo")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Faults(StoreCase):
    """The store in a moto of its own (AWS_ENDPOINT_URL_S3, which the program and Terraform's
    backend both read), so that it can go down while everything else stays up."""

    def s3_endpoint(self):
        port = free_port()
        self.s3_server = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_store)
        endpoint = "http://127.0.0.1:%d" % port
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "moto did not start")
                time.sleep(0.1)
        self.env["AWS_ENDPOINT_URL_S3"] = endpoint
        return endpoint

    def stop_store(self):
        if self.s3_server.poll() is None:
            self.s3_server.terminate()
        self.s3_server.wait(timeout=30)

    def remove_bucket(self):
        if self.s3_server.poll() is None:
            super().remove_bucket()

    def test_an_identity_without_the_stores_rights_is_told_which_before_anything_runs(self):
        """The store is checked once, at a machine's first run for the cluster: an identity that
        could lock a state but not delete the lock would leave it for every later run."""
        proxy = AWSProxy(self.env["AWS_ENDPOINT_URL_S3"])
        self.addCleanup(proxy.stop)
        self.env["AWS_ENDPOINT_URL_S3"] = proxy.url
        self.addCleanup(remove_iam_objects(self.sim))
        objects = "s3://%s/team/*" % self.bucket
        for operation, error in (
                ("PutObject", "Error: this AWS identity may not write to the state store %s: it "
                              "needs s3:PutObject on %s; nothing was changed: " % (self.store,
                                                                                  objects)),
                ("DeleteObject", "Error: this AWS identity may write to the state store %s but "
                                 "not delete from it: it needs s3:DeleteObject on %s, without "
                                 "which Terraform cannot release a state's lock; nothing was "
                                 "changed (the check's object \"s3://%s/team/demo/.probe-"
                                 % (self.store, objects, self.bucket))):
            with self.subTest(operation=operation):
                proxy.reset()
                proxy.fail("s3", operation)
                r = self.run_qvex("apply-iam", "-c", "demo", "--region", "us-east-1",
                                  "--module-src-dir", self.modules, "--state-store", self.store,
                                  timeout=300)
                out = r.stdout.decode() + r.stderr.decode()
                self.assertEqual(r.returncode, 1, out)
                self.assertIn(error, out)
                self.assertFalse(os.path.exists(self.cluster_dir()))
                self.assertEqual(iam_objects(self.sim), set())
                # Only the check's own object, where it could not be deleted, and no listing
                # takes it for an installation's.
                self.assertTrue(all(k.startswith("team/demo/.probe-") for k in self.objects()))
        proxy.reset()
        self.ok("apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
                self.modules, "--state-store", self.store)
        self.assertEqual(len([c for c in proxy.calls if c.matches("s3", "PutObject") and
                              "/.probe-" in c.params["key"]]), 1)
        # A later run on this machine does not check again.
        proxy.reset()
        self.ok("plan", "-c", "demo", "--module", "iam")
        self.assertEqual([c for c in proxy.calls if "/.probe-" in c.params.get("key", "")], [])
        self.ok("destroy", "-c", "demo")
        self.assertTrue(all(k.startswith("team/demo/.probe-") for k in self.live_objects()))

    def test_a_claim_made_between_shares_listing_and_its_own_is_kept_and_nothing_moves(self):
        self.prepare(store=False)
        proxy = AWSProxy(self.env["AWS_ENDPOINT_URL_S3"])
        self.addCleanup(proxy.stop)
        self.env["AWS_ENDPOINT_URL_S3"] = proxy.url
        key = "team/demo/installation.json"
        theirs = json.dumps({"account": "123456789012", "region": "us-east-1", "cluster": "demo",
                             "installation": "0123456789abcdef0123456789abcdef"}).encode()

        def claim_first(call):
            if call.matches("s3", "PutObject") and call.params["key"] == key and not claimed:
                claimed.append(call)
                self.s3.put_object(Bucket=self.bucket, Key=key, Body=theirs)
        claimed = []
        proxy.before = claim_first
        before = self.listing(self.cluster_dir())
        r = self.run_qvex("share", "-c", "demo", "--state-store", self.store, timeout=300)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 1, out)
        self.assertTrue(claimed)
        self.assertIn("Error: s3://%s/team/demo/ holds another installation's objects; nothing "
                      "was changed" % self.bucket, out)
        self.assertEqual(self.objects(), [key])
        self.assertEqual(self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read(), theirs)
        self.assertEqual(self.listing(self.cluster_dir()), before)
        self.assertTrue(os.path.getsize(os.path.join(self.module_dir("qvex-iam"),
                                                     "terraform.tfstate")))

    def test_an_unknown_bucket_is_named_and_nothing_is_written(self):
        r = self.run_qvex("precheck", "-c", "demo", "--region", "us-east-1",
                          "--ssh-key-pair-name", "demo-key", "--module-src-dir", self.modules,
                          "--state-store", "s3://no-such-qvex-bucket/team")
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 1, out)
        self.assertIn('Error: the state store\'s bucket "no-such-qvex-bucket" does not exist; '
                      "create it, or name the bucket with --state-store\n", out)
        self.assertFalse(os.path.exists(self.cluster_dir()))

    def test_a_store_that_goes_down_during_an_apply_leaves_errored_state_named_and_kept(self):
        self.prepare()
        before = self.listing(self.cluster_dir())
        gate = os.path.join(self.tmp, "gate")
        first = self.start_held_apply(gate)
        self.stop_store()
        with open(gate, "w", encoding="utf-8"):
            pass
        out, _ = first.communicate(timeout=300)
        out = out.decode()
        self.assertEqual(first.returncode, 1, out)
        mine = self.module_dir("qvex")
        errored = os.path.join(mine, "errored.tfstate")
        self.assertIn('Terraform could not write the state of module "qvex" to the state store '
                      'and kept it in "%s"; do not delete that file: once the store is reachable, '
                      "push it with: terraform -chdir=%s state push errored.tfstate\n"
                      % (errored, mine), out)
        with open(errored, encoding="utf-8") as f:
            self.assertTrue(json.load(f)["resources"])

        # With the store still down, the next command stops at the start and keeps it all.
        r = self.run_qvex("destroy", "-c", "demo")
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("Error: failed to reach the state store's bucket \"%s\" (check the network "
                      "and the S3 endpoint, then run again; nothing was changed)" % self.bucket,
                      out)
        self.assertTrue(os.path.isfile(errored))
        self.assertTrue(set(before) <= set(self.listing(self.cluster_dir())))

    def test_an_iam_install_whose_state_the_store_did_not_take_is_not_retried_as_a_success(self):
        """The roles exist once the store goes down in the middle of the install, so a next trial's
        lookup would find them complete: the state's only copy in errored.tfstate must end the
        command, not be papered over by a success line."""
        self.addCleanup(remove_iam_objects(self.sim))
        gate = os.path.join(self.tmp, "gate")
        p = self.start_held_apply(gate, module="qvex-iam", args=(
            "apply-iam", "-c", "demo", "--region", "us-east-1", "--module-src-dir",
            self.modules, "--state-store", self.store))
        self.stop_store()
        with open(gate, "w", encoding="utf-8"):
            pass
        out, err = p.communicate(timeout=300)
        out = out.decode() + err.decode()
        self.assertEqual(p.returncode, 1, out)
        iam = self.module_dir("qvex-iam")
        errored = os.path.join(iam, "errored.tfstate")
        self.assertIn('Error: failed to apply N-Surge IAM roles: failed to install nsurge\'s IAM '
                      'resources: failed to apply Terraform module "%s": Terraform could not write '
                      'the state of module "qvex-iam" to the state store and kept it in "%s"'
                      % (iam, errored), out)
        self.assertNotIn("Successfully installed", out)
        self.assertEqual(out.count("Installing Q-Vex IAM resources (trial"), 1, out)
        with open(errored, encoding="utf-8") as f:
            self.assertTrue(json.load(f)["resources"])


class Choice(Sandbox):
    """Which store a command uses, decided before anything runs (the fake terraform, and of AWS
    only the account the run acts in)."""

    def setUp(self):
        super().setUp()
        self.use_identity_fake()

    def plan(self, *extra, env=None):
        r = self.run_qvex("plan", "-c", "demo", "--module", "product", *extra, env=env)
        return r.returncode, r.stdout.decode() + r.stderr.decode()

    def test_refusals_come_before_any_terraform_run(self):
        cluster = os.path.join(self.config_root, "demo")
        product = os.path.join(cluster, "qvex.state")
        os.makedirs(product)
        with open(os.path.join(product, "terraform.tfstate"), "w", encoding="utf-8") as f:
            f.write('{"version": 4, "resources": []}\n')
        cases = [
            # (what the directory holds beside local state, the command's store, the error)
            (None, ["--state-store", "s3://team-bucket/qvex"], {},
             'Error: cluster "demo" keeps its Terraform state on this machine (%s); move it into '
             "the state store with: qvex-setup share --cluster demo --state-store "
             "s3://team-bucket/qvex\n" % product),
            (None, [], {"QVEX_STATE_STORE": "s3://team-bucket"},
             "share --cluster demo --state-store s3://team-bucket/qvex\n"),
            (None, ["--state-store", "s3://team-bucket/a/../b"], {},
             'Error: invalid state store "s3://team-bucket/a/../b"'),
            ("s3://team-bucket/qvex\n", ["--state-store", "s3://other-bucket/qvex"], {},
             'Error: cluster "demo" keeps its state in the store s3://team-bucket/qvex, not in '
             "s3://other-bucket/qvex; one installation lives in one store: leave --state-store "
             "and QVEX_STATE_STORE out, or give s3://team-bucket/qvex\n"),
        ]
        for record, args, env, error in cases:
            with self.subTest(args=args, env=env):
                address = os.path.join(cluster, ".state-store")
                if record:
                    with open(address, "w", encoding="utf-8") as f:
                        f.write(record)
                before = self.listing(cluster)
                status, out = self.plan(*args, env=env)
                self.assertEqual(status, 1, out)
                self.assertIn(error, out)
                self.assertEqual(self.listing(cluster), before)
                self.assertEqual(self.terraform_calls(), [])

    def test_names_outside_ascii_cannot_name_a_stores_keys(self):
        # The cluster name and the environment are parts of the keys, as the prefix is.
        self.write_kubeconfig()
        for args, what, value in (
                (["plan", "-c", "d\u00e9mo", "--module", "product"], "cluster name", "d\u00e9mo"),
                (["eksconfig", "-c", "demo", "--environment", "k8s-\u00e9t\u00e9"], "environment",
                 "k8s-\u00e9t\u00e9")):
            r = self.run_qvex(*args, "--state-store", "s3://team-bucket/qvex")
            out = r.stdout.decode() + r.stderr.decode()
            self.assertEqual(r.returncode, 1, out)
            self.assertIn('Error: invalid %s "%s" for the state store s3://team-bucket/qvex: a '
                          "state store's keys may hold ASCII characters only" % (what, value), out)
            self.assertEqual(self.terraform_calls(), [])

    def test_an_old_terraform_is_named_and_only_a_store_asks_its_version(self):
        product = os.path.join(self.config_root, "demo", "qvex.state")
        os.makedirs(product)
        with open(os.path.join(product, "main.tf"), "w", encoding="utf-8") as f:
            f.write("# the product module\n")
        status, out = self.plan()
        self.assertEqual(status, 0, out)
        commands = [c["command"] for c in self.terraform_calls()]
        self.assertIn("plan", commands)
        self.assertNotIn("version", commands)

        os.remove(self.tf_log)
        status, out = self.plan("--state-store", "s3://team-bucket", env={
            "FAKE_TF_VERSION": "1.10.5"})
        self.assertEqual(status, 1, out)
        self.assertIn("Error: terraform 1.10.5 is older than 1.11.0, the first whose S3 backend "
                      "locks the state in the bucket; a state store needs terraform 1.11.0 or "
                      "newer\n", out)
        self.assertEqual([c["args"] for c in self.terraform_calls()], [["version", "-json"]])


class Share(StoreCase):
    """An installation made with local state, moved into the store with share."""

    def setUp(self):
        super().setUp()
        self.fake_api("DELETE", "/_fake/objects")
        self.fake_api("POST", "/_fake/objects", [aws_node(), ebs_csi_node(), aws_auth()])

    def share(self, env=None):
        r = self.run_qvex("share", "-c", "demo", "--state-store", self.store, env=env,
                          timeout=300)
        return r.returncode, r.stdout.decode() + r.stderr.decode()

    def test_a_local_installation_moves_into_the_store_and_is_destroyed_from_another_home(self):
        self.install(store=False)
        self.ok("eksconfig", "-c", "demo", "--module-src-dir", self.modules)
        modules = ("qkarpenter", "qvex-iam", "qvex")
        before = {m: self.terraform_outputs(m) for m in modules}

        # An earlier run claimed the prefix with the installation's record; a lock held on the
        # second module's state stops this one after the first module.
        with open(os.path.join(self.cluster_dir(), ".installation.json"), "rb") as f:
            claim = f.read()
        with open(os.path.join(self.cluster_dir(), ".share-claim.json"), "wb") as f:
            f.write(claim)
        self.s3.put_object(Bucket=self.bucket, Key="team/demo/installation.json", Body=claim)
        lock = "team/demo/qvex-iam.tfstate.tflock"
        self.s3.put_object(Bucket=self.bucket, Key=lock, Body=json.dumps({
            "ID": "dead-beef", "Operation": "OperationTypeApply", "Info": "", "Who": "ann@laptop",
            "Version": "1.11.4", "Created": "2026-12-18T06:00:00Z",
            "Path": self.bucket + "/team/demo/qvex-iam.tfstate"}).encode())
        status, out = self.share()
        self.assertEqual(status, 1, out)
        self.assertIn('module "qvex-iam" is locked by ann@laptop', out)
        self.assertIn("team/demo/qkarpenter.tfstate", self.objects())
        self.assertNotIn("team/demo/qvex.tfstate", self.objects())
        # Half-moved: every other command refuses the directory until share finishes.
        r = self.run_qvex("plan", "-c", "demo", "--module", "product")
        self.assertEqual(r.returncode, 1)
        self.assertIn("finish the move with: qvex-setup share --cluster demo",
                      r.stdout.decode() + r.stderr.decode())

        self.s3.delete_object(Bucket=self.bucket, Key=lock)
        status, out = self.share()
        self.assertEqual(status, 0, out)
        self.assertIn('Cluster "demo" now keeps its Terraform state in %s.' % self.store, out)
        self.assertEqual(self.objects(), [
            "team/demo/installation.json",
            "team/demo/qkarpenter.tfstate", "team/demo/qkarpenter/main.tf",
            "team/demo/qvex-iam.tfstate", "team/demo/qvex-iam/main.tf",
            "team/demo/qvex.tfstate", "team/demo/qvex/main.tf"])
        for m in modules:
            d = self.module_dir(m)
            self.assertEqual(self.terraform_outputs(m), before[m], m)
            self.assertEqual(os.path.getsize(os.path.join(d, "terraform.tfstate")), 0, m)
            self.assertTrue(os.path.getsize(os.path.join(d, "terraform.tfstate.backup")), m)
        status, out = self.share()
        self.assertEqual(status, 0, out)
        self.assertIn("keeps its state in %s already; nothing to do" % self.store, out)

        # The second operator finds it as it was, and removes it all.
        self.assert_plan_finds_nothing("product", env=self.other)
        out = self.ok("destroy", "-c", "demo", env=self.other)
        self.assertEqual(out.count("Destroy complete!"), 3, out)
        self.assertEqual(iam_objects(self.sim), set())
        self.assertEqual(live_product_instances(self.sim), [])
        self.assertEqual(self.live_objects(), [])

    def test_a_prefix_that_holds_only_a_destroyed_installations_tombstone_is_claimed(self):
        self.prepare(store=False)
        tombstone = json.dumps({"account": "123456789012", "region": "us-east-1",
                                "cluster": "demo", "destroyedInstallation": "0" * 32,
                                "destroyedBy": "ann@laptop",
                                "destroyedAt": "2027-01-01T10:00:00Z"}).encode()
        self.s3.put_object(Bucket=self.bucket, Key="team/demo/installation.json", Body=tombstone)
        status, out = self.share()
        self.assertEqual(status, 0, out)
        with open(os.path.join(self.cluster_dir(), ".installation.json"), encoding="utf-8") as f:
            local = json.load(f)
        stored = json.loads(self.s3.get_object(
            Bucket=self.bucket, Key="team/demo/installation.json")["Body"].read())
        self.assertEqual(stored, local)
        self.ok("destroy", "-c", "demo")

    def test_a_prefix_of_another_installation_or_nothing_to_move_changes_nothing(self):
        status, out = self.share()
        self.assertEqual(status, 1, out)
        self.assertIn('Error: cluster "demo" has no Terraform state in', out)

        self.prepare(store=False)
        self.s3.put_object(Bucket=self.bucket, Key="team/demo/qvex.tfstate", Body=b"{}")
        before = self.listing(self.cluster_dir())
        status, out = self.share()
        self.assertEqual(status, 1, out)
        self.assertIn("Error: s3://%s/team/demo/ holds another installation's objects; nothing "
                      "was changed" % self.bucket, out)
        self.assertEqual(self.listing(self.cluster_dir()), before)
        self.assertEqual(self.objects(), ["team/demo/qvex.tfstate"])
