"""Terraform acts as the AWS identity and on the cluster the operator chose: apply-iam through the
built binary with the real terraform on the simulated IAM module, whose provisioner records the
access key that an AWS SDK resolves inside Terraform (QVEX_SIM_IDENTITY_LOG, tests/modules).
Every profile, file and the environment carry a dummy key of their own, so the key names the
source; the proxy in front of moto shows which key signed the program's own calls."""

import json
import os
import shutil
import signal
import time
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import SimulatedCluster, SimulatedSandbox

from aws_objects import remove_iam_objects

SIM = SimulatedCluster("identity", proxy=True)
KEY_VARIABLES = ["AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                 "AWS_ACCESS_KEY", "AWS_SECRET_KEY"]


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


def keys(source):
    """The dummy key pair of one source: an ID that names it and a secret that must never show."""
    return "AKID" + source.upper().replace("-", ""), "secret-of-" + source


def profile_section(name, source, with_secret=True):
    key, secret = keys(source)
    text = f"[{name}]\naws_access_key_id = {key}\n"
    return text + (f"aws_secret_access_key = {secret}\n" if with_secret else "")


class Identity(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.use_simulated_modules()
        # No keys in the environment but a row's own: each key names its source.
        for name in KEY_VARIABLES:
            self.env.pop(name, None)
        # The machine's own files: a default and two named profiles, each with its own key.
        aws = os.path.join(self.tmp, "aws")
        os.makedirs(aws)
        self.env["AWS_CONFIG_FILE"] = self.write("aws/config", "[default]\nregion = us-east-1\n")
        self.env["AWS_SHARED_CREDENTIALS_FILE"] = self.write(
            "aws/credentials", profile_section("default", "default") +
            profile_section("prod", "prod") + profile_section("other", "other"))
        self.write("extra/one", profile_section("default", "extra-one"))
        # The second file overrides the first's key ID for "team" but has no secret: only the
        # merge of the two gives a complete pair.
        self.write("extra/team-a", profile_section("team", "team-a"))
        self.write("extra/team-b", profile_section("team", "team-b", with_secret=False))
        # One file each that the program reads otherwise than its letter, as an SDK may not: a
        # byte-order mark, and a comment after the key ID.
        self.write("extra/bom", "\ufeff" + profile_section("default", "extra-bom"))
        self.write("extra/comment", profile_section("default", "extra-comment").replace(
            "\naws_secret", " # the build account\naws_secret"))
        self.secrets = [keys(s)[1] for s in ("default", "prod", "other", "extra-one", "team-a",
                                             "extra-bom", "extra-comment", "environment")]

    def write(self, rel, text):
        path = os.path.join(self.tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def fresh_home(self, name):
        """A HOME of its own for one row: its kubeconfig, no ~/.qvex yet."""
        self.home = os.path.join(self.tmp, "home-" + name)
        self.copy_kubeconfig()
        self.env["HOME"] = self.home
        self.identity_log = os.path.join(self.tmp, "identity-%s.jsonl" % name)
        self.env["QVEX_SIM_IDENTITY_LOG"] = self.identity_log
        # The IAM set missing, so that apply-iam installs it through Terraform.
        remove_iam_objects(self.sim)
        self.proxy.reset()

    def identities(self):
        with open(self.identity_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def apply_iam(self, *options, env=None):
        return self.run_qvex("apply-iam", "--cluster", "demo", "--region", "us-east-1",
                             "--module-src-dir", self.modules, *options, env=env)

    def assert_nothing_secret_shown(self, name, *texts):
        for text in texts + (self.read_log(),):
            for secret in self.secrets:
                self.assertNotIn(secret, text, name)

    def assert_no_private_files_left(self, name):
        runs = os.path.join(self.config_root, ".runs")
        self.assertEqual(os.listdir(runs) if os.path.isdir(runs) else [], [], name)

    def test_terraform_resolves_the_identity_the_program_uses(self):
        env_keys = {"AWS_ACCESS_KEY_ID": keys("environment")[0],
                    "AWS_SECRET_ACCESS_KEY": keys("environment")[1]}
        # What an SDK (boto3 among them) tries before the profile that AWS_PROFILE names.
        other_sources = {
            "AWS_ROLE_ARN": "arn:aws:iam::123456789012:role/web",
            "AWS_WEB_IDENTITY_TOKEN_FILE": self.write("web-identity-token", "not-a-real-token"),
            "AWS_ROLE_SESSION_NAME": "web",
            "AWS_CONTAINER_CREDENTIALS_FULL_URI": "http://127.0.0.1:9/credentials",
        }
        # (row, options, extra environment, the source of the key both must use, AWS_PROFILE in
        # Terraform's environment, whether the environment's keys reach Terraform)
        rows = [
            ("no option", [], {}, "default", None, False),
            ("profile", ["--aws-profile", "prod"], {}, "prod", "prod", False),
            ("profile over environment keys", ["--aws-profile", "prod"], env_keys, "prod", "prod",
             False),
            ("profile over AWS_PROFILE", ["--aws-profile", "prod"], {"AWS_PROFILE": "other"},
             "prod", "prod", False),
            ("profile over web identity and container", ["--aws-profile", "prod"],
             other_sources, "prod", "prod", False),
            ("one extra credentials file", ["--aws-shared-credential-files", "extra/one"], {},
             "extra-one", None, False),
            ("one extra credentials file with a byte-order mark",
             ["--aws-shared-credential-files", "extra/bom"], {}, "extra-bom", None, False),
            ("one extra credentials file with a comment after a value",
             ["--aws-shared-credential-files", "extra/comment"], {}, "extra-comment", None, False),
            ("two extra credentials files",
             ["--aws-profile", "team", "--aws-shared-credential-files", "extra/team-a,extra/team-b"],
             env_keys, "team-b", "team", False),
            ("environment keys alone", [], env_keys, "environment", None, True),
        ]
        for name, options, extra, source, profile, keys_passed in rows:
            with self.subTest(name):
                self.fresh_home(name.replace(" ", "-"))
                r = self.apply_iam(*options, env=extra)
                out, err = r.stdout.decode(), r.stderr.decode()
                self.assertEqual(r.returncode, 0, name + "\n" + out + err)
                want = keys(source)[0]
                (record,) = self.identities()
                self.assertEqual((record["module"], record["phase"]), ("qvex-iam", "create"))
                self.assertEqual(record["access_key"], want, name)
                self.assertEqual(record["env"].get("AWS_PROFILE"), profile, name)
                self.assertEqual(bool(record["env_keys"]), keys_passed, name)
                self.assertEqual(record["env_sources"], [], name)
                self.assertNotIn("KUBECONFIG", record["env"], name)
                signed = {c.access_key for c in self.proxy.calls}
                self.assertEqual(signed, {want}, name)
                self.assert_nothing_secret_shown(name, out, err)
                self.assert_no_private_files_left(name)
                files = record["env"].get("AWS_SHARED_CREDENTIALS_FILE")
                if name == "one extra credentials file":
                    # Named as it is (absolute: Terraform runs in the module directory).
                    self.assertEqual(files, os.path.join(self.tmp, "extra", "one"))
                elif name.startswith("two") or " file with " in name:
                    # A copy of what the program read, private to the run, gone with it.
                    self.assertEqual(os.path.dirname(os.path.dirname(files)),
                                     os.path.join(self.config_root, ".runs"))
                    self.assertEqual(record["modes"][files], "0o600")
                    self.assertEqual(record["modes"][os.path.dirname(files)], "0o700")
                    self.assertFalse(os.path.exists(files))
                else:
                    self.assertEqual(files, self.env["AWS_SHARED_CREDENTIALS_FILE"], name)

    def test_an_explicit_kubeconfig_reaches_terraform(self):
        self.fresh_home("kubeconfig")
        os.makedirs(os.path.join(self.tmp, "kube"))
        shutil.copy(self.sim.kubeconfig, os.path.join(self.tmp, "kube", "alt-config"))
        r = self.apply_iam("--kubeconfig", "kube/alt-config")
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        (record,) = self.identities()
        self.assertEqual(record["env"]["KUBECONFIG"], os.path.join(self.tmp, "kube", "alt-config"))

    def test_the_merged_copy_goes_on_interrupt_and_a_killed_runs_copy_at_the_next_start(self):
        self.fresh_home("interrupt")
        # What a run killed before it could clean up leaves: a directory nobody holds.
        left = os.path.join(self.config_root, ".runs", "run-killed")
        os.makedirs(left)
        self.write(os.path.join(left, "credentials"), profile_section("default", "team-a"))
        p = self.start_qvex("apply-iam", "--cluster", "demo", "--region", "us-east-1",
                            "--module-src-dir", self.modules,
                            "--aws-profile", "team",
                            "--aws-shared-credential-files", "extra/team-a,extra/team-b",
                            env={"QVEX_SIM_DELAY": "qvex-iam:create:60"})
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.identity_log):
            self.assertLess(time.monotonic(), deadline, "the provisioner never started")
            if p.poll() is not None:
                out, err = p.communicate()
                self.fail("apply-iam ended early:\n" + out.decode() + err.decode())
            time.sleep(0.1)
        self.assertFalse(os.path.exists(left))
        (record,) = self.identities()
        copy = record["env"]["AWS_SHARED_CREDENTIALS_FILE"]
        self.assertTrue(os.path.exists(copy))
        os.killpg(p.pid, signal.SIGINT)
        out, err = p.communicate(timeout=90)
        self.assertEqual(p.returncode, 1, out.decode() + err.decode())
        self.assertFalse(os.path.exists(copy))
        self.assert_no_private_files_left("interrupt")
        self.assert_nothing_secret_shown("interrupt", out.decode(), err.decode())

    def test_a_cluster_cannot_take_the_name_of_the_private_directory(self):
        self.fresh_home("reserved")
        r = self.run_qvex("apply-iam", "--cluster", ".runs", "--region", "us-east-1")
        self.assertEqual(r.returncode, 1)
        self.assertIn('Error: invalid cluster name ".runs": it is the name of the program\'s own '
                      'directory', r.stdout.decode())


if __name__ == "__main__":
    unittest.main()
