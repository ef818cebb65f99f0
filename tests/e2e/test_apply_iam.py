"""apply-iam through the built binary against moto and the fake Kubernetes API server, with the
fake terraform for what a real run cannot show on demand: installs that keep failing, resources
that never appear, an install interrupted halfway."""

import json
import os
import re
import shutil
import time
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import SimulatedCluster, SimulatedSandbox, interrupt_group

from aws_objects import iam_objects, remove_iam_objects

SIM = SimulatedCluster("apply-iam", proxy=True)
ALL_IAM = {"role/controller", "role/worker", "profile/controller", "profile/worker"}


def setUpModule():
    SIM.start()


def tearDownModule():
    SIM.stop()


class ApplyIAMCase(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.copy_kubeconfig()
        self.iam_dir = os.path.join(self.config_root, "demo", "qvex-iam.state")
        self.main_tf = os.path.join(self.iam_dir, "main.tf")
        self.modules = os.path.join(self.tmp, "modules")

    def apply_iam(self, *extra):
        r = self.run_qvex("apply-iam", "--cluster", "demo", "--region", "us-east-1",
                          "--module-src-dir", self.modules, *extra)
        return r.returncode, r.stdout.decode()

    def control(self, spec):
        os.makedirs(self.iam_dir, exist_ok=True)
        with open(os.path.join(self.iam_dir, "fake-tf.json"), "w", encoding="utf-8") as f:
            json.dump(spec, f)

    def iam_calls(self):
        return [c.operation for c in self.proxy.calls if c.service == "iam"]

    def without_iam_objects(self):
        self.addCleanup(remove_iam_objects(self.sim))
        self.assertEqual(iam_objects(self.sim), set())

    def expected_main_tf(self):
        return ('module "qvex-iam" {\n'
                f'  source = "{self.modules}/qvex-iam-dev.tar.gz"\n'
                '  eks_cluster = "demo"\n'
                '  aws_region = "us-east-1"\n'
                '}\n')


class ApplyIAM(ApplyIAMCase):
    def test_complete_resources_are_looked_up_five_times_and_nothing_is_installed(self):
        self.assertEqual(iam_objects(self.sim), ALL_IAM)
        status, out = self.apply_iam()
        self.assertEqual(status, 0, out)
        self.assertEqual(out, "Installing Q-Vex IAM resources if not available.\n"
                              "Successfully installed N-Surge IAM resources.\n")
        # Five lookups one after another, each of the two roles and two profiles at once.
        calls = self.iam_calls()
        self.assertEqual([sorted(calls[i:i + 4]) for i in range(0, len(calls), 4)],
                         [sorted(["GetRole", "GetRole", "GetInstanceProfile",
                                  "GetInstanceProfile"])] * 5)
        self.assertFalse(os.path.exists(self.main_tf))
        # No product module yet, so the flow is known without asking Terraform.
        self.assertEqual(self.terraform_calls(), [])

    def test_installs_that_keep_failing_give_five_trial_lines_then_the_fifth_chain(self):
        self.without_iam_objects()
        self.control({"apply": {"steps": [{"err": "Error: simulated IAM failure"}], "exit": 1}})
        status, out = self.apply_iam()
        self.assertEqual(status, 1, out)
        lines = out.splitlines()
        self.assertEqual(lines[0], "Installing Q-Vex IAM resources if not available.")
        self.assertEqual(lines[1:6], [f"Installing Q-Vex IAM resources (trial {n})..."
                                      for n in range(1, 6)])
        tf = os.path.join(self.bin, "terraform")
        self.assertEqual(
            lines[6],
            "Error: failed to apply N-Surge IAM roles: failed to install nsurge's IAM resources: "
            f"failed to apply Terraform module \"{self.iam_dir}\": failed to execute command "
            f"\"{tf} -chdir={self.iam_dir} apply -auto-approve\": Error: simulated IAM failure")
        self.assertEqual(lines[7:], [": exit status 1"])
        self.assertNotIn("Successfully", out)
        self.assertEqual([c["command"] for c in self.terraform_calls()], ["init", "apply"] * 5)
        # The file was written once, by the first trial, and kept as it is by the others.
        with open(self.main_tf, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.expected_main_tf())
        self.assertEqual(self.mode(self.main_tf), 0o640)

    def test_only_the_fifth_installs_output_is_shown(self):
        # Terraform succeeds, but the resources never appear: every trial installs again.
        self.without_iam_objects()
        self.control({"apply": {"steps": [{"out": "Apply complete! (simulated)"}]}})
        status, out = self.apply_iam()
        self.assertEqual(status, 0, out)
        self.assertEqual(out.count("Apply complete! (simulated)"), 1, out)
        fifth = out.index("Installing Q-Vex IAM resources (trial 5)...\n")
        shown = out.index("Apply complete! (simulated)")
        self.assertGreater(shown, fifth)
        # init's captured lines come first, then apply's, then the success line.
        self.assertLess(out.index("Terraform has been successfully initialized!", fifth), shown)
        self.assertTrue(out.endswith("Apply complete! (simulated)\n"
                                     "Successfully installed N-Surge IAM resources.\n"), out)
        for n in range(1, 5):
            self.assertIn(f"(trial {n})...\nInstalling Q-Vex IAM resources (trial {n + 1})", out)

    def test_an_existing_module_file_is_applied_as_it_is_unless_overridden(self):
        self.without_iam_objects()
        self.control({"apply": {"exit": 1}})
        edited = b'module "qvex-iam" {\n  source = "/hand/edited.tar.gz"\n  eks_cluster = "x"\n}\n'
        with open(self.main_tf, "wb") as f:
            f.write(edited)
        status, out = self.apply_iam()
        self.assertEqual(status, 1, out)
        with open(self.main_tf, "rb") as f:
            self.assertEqual(f.read(), edited)

        status, out = self.apply_iam("--override-existing-params")
        self.assertEqual(status, 1, out)
        with open(self.main_tf, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.expected_main_tf())

    def test_an_unknown_cluster_stops_before_any_lookup_of_iam(self):
        r = self.run_qvex("apply-iam", "--cluster", "nope", "--region", "us-east-1")
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("Error: failed to describe EKS cluster: failed to describe EKS clusters: "
                      "failed to describe EKS cluster \"nope\": ", out)
        self.assertIn("ResourceNotFoundException", out)
        self.assertEqual(self.iam_calls(), [])

    def test_an_interrupt_during_an_install_fails_the_command(self):
        self.without_iam_objects()
        waiting = os.path.join(self.tmp, "terraform-waiting")
        self.control({"apply": {"steps": [{"wait_for_signal": {"pause": 0.5,
                                                                "marker_file": waiting}}]}})
        proc = self.start_qvex("apply-iam", "--cluster", "demo", "--region", "us-east-1",
                               "--module-src-dir", self.modules)
        # Ctrl-C once the apply's Terraform is waiting (a fixed pause after init lost that race on
        # a loaded machine). apply-iam does not show Terraform's output, so the fake says so in a
        # file.
        deadline = time.time() + 60
        while not os.path.exists(waiting):
            self.assertIsNone(proc.poll())
            self.assertLess(time.time(), deadline)
            time.sleep(0.05)
        interrupt_group(proc)
        out, err = proc.communicate(timeout=60)
        text = out.decode()
        self.assertEqual(proc.returncode, 1, text)
        self.assertEqual(err, b"")
        self.assertNotIn("Successfully", text)
        self.assertTrue(text.endswith(
            "Error: failed to apply N-Surge IAM roles: context canceled\n"), text)
        self.assertEqual(text.count("(trial "), 1, text)
        applies = [c for c in self.terraform_calls() if c["command"] == "apply"]
        self.assertEqual(len(applies), 1)
        self.assertEqual(applies[0]["signals"], ["SIGINT"])


class ApplyIAMWithTerraform(ApplyIAMCase):
    """The real terraform on the simulated IAM module (tests/modules/qvex-iam)."""

    def setUp(self):
        super().setUp()
        self.use_simulated_modules()

    def test_missing_resources_are_installed_in_the_first_trial(self):
        self.without_iam_objects()
        status, out = self.apply_iam()
        self.assertEqual(status, 0, out)
        # Terraform's own output is captured and dropped: trial 2 found everything in place.
        self.assertEqual(out, "Installing Q-Vex IAM resources if not available.\n"
                              "Installing Q-Vex IAM resources (trial 1)...\n"
                              "Successfully installed N-Surge IAM resources.\n")
        self.assertEqual(iam_objects(self.sim), ALL_IAM)
        with open(self.main_tf, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.expected_main_tf())

    def test_the_held_back_terraform_run_shows_a_status_line_on_a_terminal_only(self):
        self.env["QVEX_SIM_DELAY"] = "qvex-iam:create:4"
        erase = b"\r\x1b[K"
        status_text = f"terraform apply in {self.iam_dir}... ".encode()

        self.without_iam_objects()
        status, screen = self.run_qvex_on_terminal(
            "apply-iam", "--cluster", "demo", "--region", "us-east-1", "--module-src-dir",
            self.modules, timeout=300)
        self.assertEqual(status, 0, screen)
        # Shown after the quiet time, refreshed with the time waited, erased before the next line.
        self.assertIn(erase + status_text + b"2s", screen)
        self.assertIn(erase + status_text + b"3s", screen)
        after = screen[screen.rindex(status_text):]
        self.assertIn(erase + b"Successfully installed N-Surge IAM resources.\r\n", after)
        self.assertTrue(screen.endswith(b"Successfully installed N-Surge IAM resources.\r\n"))
        # Never in the run log.
        with open(self.run_log, "rb") as f:
            log = f.read()
        self.assertIn(b"Successfully installed N-Surge IAM resources.\n", log)
        self.assertNotIn(b"\x1b[K", log)
        self.assertNotIn(status_text, log)

        # Piped, the same run prints no status line at all (Terraform's colours stay as they are).
        shutil.rmtree(os.path.join(self.config_root, "demo"))
        self.without_iam_objects()
        status, out = self.apply_iam()
        self.assertEqual(status, 0, out)
        self.assertEqual(out.count("(trial "), 1, out)
        self.assertNotIn("\x1b[K", out)
        self.assertNotIn("terraform apply in", out)

    def test_other_runs_on_the_cluster_are_refused_while_one_changes_it(self):
        # apply-iam held inside Terraform; the provisioner's identity record says it got there.
        self.without_iam_objects()
        started = os.path.join(self.tmp, "provisioner-started")
        p = self.start_qvex("apply-iam", "--cluster", "demo", "--region", "us-east-1",
                            "--module-src-dir", self.modules,
                            env={"QVEX_SIM_DELAY": "qvex-iam:create:60",
                                 "QVEX_SIM_IDENTITY_LOG": started})
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 60
        while not os.path.exists(started):
            self.assertLess(time.monotonic(), deadline, "the provisioner never started")
            self.assertIsNone(p.poll())
            time.sleep(0.1)
        before = self.listing(os.path.join(self.config_root, "demo"))
        message = ("Error: another qvex-setup run is using cluster demo (pid %d); try again when "
                   "it has ended\n" % p.pid)
        for words in (["destroy", "--cluster", "demo"],
                      ["apply", "--cluster", "demo", "--module-src-dir", self.modules],
                      ["post-install", "--cluster", "demo", "--ssh-username", "u",
                       "--ssh-private-key-file", "k"]):
            r = self.run_qvex(*words)
            self.assertEqual((r.returncode, r.stdout.decode()), (1, message),
                             (words, r.stderr.decode()))
        self.assertEqual(self.listing(os.path.join(self.config_root, "demo")), before)
        # Another cluster name is not held up.
        r = self.run_qvex("plan", "--cluster", "other", "--module", "iam")
        self.assertNotIn("another qvex-setup run", r.stdout.decode())

        interrupt_group(p)
        p.communicate(timeout=120)
        self.assertEqual(p.returncode, 1)
        # Released with the run: the next one starts (and finds the set missing again).
        status, out = self.apply_iam()
        self.assertEqual(status, 0, out)

    def test_a_module_that_keeps_failing_ends_with_the_fifth_chain(self):
        self.without_iam_objects()
        self.env["QVEX_SIM_FAIL"] = "qvex-iam:create"
        status, out = self.apply_iam()
        self.assertEqual(status, 1, out)
        self.assertEqual(out.count("Installing Q-Vex IAM resources (trial "), 5, out)
        error = out[out.index("Error: "):]
        # The first trial's create failed and left the resource tainted: the later ones apply
        # the saved plan that replaces it.
        self.assertRegex(error, "^" + re.escape(
            "Error: failed to apply N-Surge IAM roles: failed to install nsurge's IAM resources: "
            f"failed to apply Terraform module \"{self.iam_dir}\": failed to execute command "
            f"\"{os.path.join(self.bin, 'terraform')} -chdir={self.iam_dir} apply -input=false "
            f"{self.config_root}/.runs/run-") + r"\w+/module\.tfplan\": ")
        self.assertIn("qvex-sim qvex-iam: create failed on purpose", error)
        self.assertTrue(error.endswith(": exit status 1\n"), error)
        self.assertEqual(iam_objects(self.sim), set())


if __name__ == "__main__":
    unittest.main()
