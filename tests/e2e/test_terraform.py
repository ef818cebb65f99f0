"""Terraform runs through the built binary: streaming, failures, interrupts, flow detection."""

import errno
import json
import os
import signal
import subprocess
import time
import unittest

from harness import Sandbox, interrupt_group, terraform_processes


def kill_terraform(module_dir):
    """Ends a Terraform left running in module_dir by a failed test."""
    for pid in terraform_processes(module_dir):
        os.kill(pid, signal.SIGKILL)


class TerraformRuns(Sandbox):
    def setUp(self):
        super().setUp()
        self.use_identity_fake()
        self.write_kubeconfig()
        self.module = os.path.join(self.config_root, "demo", "qvex.state")
        os.makedirs(self.module)
        with open(os.path.join(self.module, "main.tf"), "w") as f:
            f.write('module "qvex" {\n  source = "/nowhere"\n}\n')

    def control(self, spec):
        with open(os.path.join(self.module, "fake-tf.json"), "w") as f:
            json.dump(spec, f)

    def test_apply_streams_lines_as_terraform_prints_them(self):
        self.control({
            "init": {"steps": [{"out_raw": "Initializing...\r\nDone\r\n"}]},
            "apply": {"steps": [{"out": "before"}, {"err": "Warning: on stderr"},
                                {"out_long_line": 70 * 1024}, {"out": "dropped after long line"},
                                {"err": "stderr keeps streaming"}, {"out_raw": "no newline"}]},
        })
        r = self.run_qvex("apply", "--cluster", "demo")
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out)
        self.assertEqual(r.stderr, b"", "after start-up everything goes through standard output")
        self.assertIn("Initializing...\nDone\n", out)
        self.assertNotIn("\r", out)
        self.assertIn("before\n", out)
        self.assertIn("Warning: on stderr\n", out)
        self.assertIn("stderr keeps streaming\n", out)
        self.assertIn("Error reading from pipe: ", out)
        # The over-long line and the rest of that pipe are discarded, Terraform still finishes.
        self.assertNotIn("x" * 1024, out)
        self.assertNotIn("dropped after long line", out)
        self.assertEqual([c["command"] for c in self.terraform_calls()], ["output", "init", "apply"])
        # The run log holds the same lines.
        self.assertIn("stderr keeps streaming\n", self.read_log())

    def test_failing_init_stops_before_apply(self):
        self.control({"init": {"steps": [{"err": "Error: Failed to download module"}], "exit": 1}})
        r = self.run_qvex("apply", "--cluster", "demo")
        self.assertEqual(r.returncode, 1)
        out = r.stdout.decode()
        self.assertIn("Error: Failed to download module\n", out)
        tf = os.path.join(self.bin, "terraform")
        self.assertTrue(out.endswith(
            f'Error: failed to run apply command: failed to apply the Terraform module '
            f'"{self.module}": failed to stream command "{tf} -chdir={self.module} init -upgrade"\'s '
            f'output: failed to wait for command to execute: exit status 1\n'), out)
        self.assertEqual([c["command"] for c in self.terraform_calls()], ["output", "init"])

    def test_apply_without_configuration_names_the_module_directory(self):
        os.remove(os.path.join(self.module, "main.tf"))
        r = self.run_qvex("apply", "--cluster", "demo")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error: No configuration files", r.stdout.decode())
        self.assertIn(f'failed to apply the Terraform module "{self.module}": failed to stream '
                      f"apply command's output", r.stdout.decode())

    def start_waiting_apply(self):
        """An apply whose Terraform waits for a signal, started and seen waiting."""
        self.control({"apply": {"steps": [{"wait_for_signal": {"pause": 1.0}}]}})
        proc = self.start_qvex("apply", "--cluster", "demo")
        return proc, self.read_until(proc)

    def test_interrupt_reaches_terraform_once(self):
        proc, seen = self.start_waiting_apply()
        # Ctrl-C twice, as an impatient operator would.
        interrupt_group(proc)
        time.sleep(0.2)
        interrupt_group(proc)
        out, err = proc.communicate(timeout=60)
        out = seen + out
        self.assertEqual(proc.returncode, 1, out)
        self.assertEqual(err, b"")
        text = out.decode()
        self.assertIn("Interrupt received. Gracefully shutting down...\n", text)
        self.assertTrue(text.endswith(
            "Error: failed to run apply command: failed to apply the Terraform module "
            f"\"{self.module}\": failed to stream apply command's output: failed to wait for "
            "command to execute: context canceled\n"), text)
        apply = [c for c in self.terraform_calls() if c["command"] == "apply"]
        self.assertEqual(len(apply), 1)
        self.assertEqual(apply[0]["signals"], ["SIGINT"])
        self.assertTrue(apply[0]["own_process_group"])
        self.assertEqual(apply[0]["blocked_signals"], [])

    def test_termination_signals_stop_like_an_interrupt(self):
        # `timeout`, a CI runner or a service manager signals the program alone; a closed SSH
        # session hangs it up. Terraform must still get its one SIGINT and finish first.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                open(self.tf_log, "w").close()
                proc, seen = self.start_waiting_apply()
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                text = (seen + out).decode()
                self.assertEqual(proc.returncode, 1, text)
                self.assertEqual(err, b"")
                self.assertTrue(text.endswith(
                    "failed to stream apply command's output: failed to wait for command to "
                    "execute: context canceled\n"), text)
                apply = [c for c in self.terraform_calls() if c["command"] == "apply"]
                self.assertEqual(len(apply), 1)
                self.assertEqual(apply[0]["signals"], ["SIGINT"])

    def test_a_second_termination_signal_ends_at_once(self):
        # A Terraform that does not stop: the graceful stop would wait out the whole grace period,
        # and whoever sends SIGTERM again wants no wait.
        self.control({"apply": {"steps": [{"wait_for_signal": {"ignore": True}}]}})
        proc, _ = self.start_waiting_apply()
        self.addCleanup(subprocess.run, ["pkill", "-KILL", "-f", self.module], check=False)
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertIsNone(proc.poll())  # still stopping gracefully
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        # It did not wait for Terraform, which is still there.
        alive = subprocess.run(["pgrep", "-f", self.module], capture_output=True, check=False)
        self.assertEqual(alive.returncode, 0)

    def test_a_program_ended_while_terraform_stops_does_not_interrupt_it_again(self):
        # Terraform, once interrupted, takes seconds to stop (a provider finishing its create).
        # Whoever ends the program meanwhile, with a second SIGTERM or SIGHUP or with SIGKILL,
        # must leave it to stop: a second SIGINT makes it quit at once without saving its state.
        for first, second in [(signal.SIGTERM, signal.SIGTERM), (signal.SIGTERM, signal.SIGHUP),
                              (signal.SIGINT, signal.SIGKILL)]:
            with self.subTest(first=first.name, second=second.name):
                open(self.tf_log, "w").close()
                state = os.path.join(self.module, "fake-tf-state.json")
                if os.path.exists(state):
                    os.remove(state)
                self.control({"apply": {"steps": [{"wait_for_signal": {
                    "pause": 3.0, "saved": "state saved", "exit": 0}}]}})
                proc = self.start_qvex("apply", "--cluster", "demo")
                self.addCleanup(kill_terraform, self.module)
                self.read_until(proc)
                proc.send_signal(first)
                self.read_until(proc, b"Interrupt received. Gracefully shutting down...")
                proc.send_signal(second)
                proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, -second)
                deadline = time.monotonic() + 30
                while not self.terraform_calls("apply"):
                    self.assertLess(time.monotonic(), deadline, "terraform never ended")
                    time.sleep(0.1)
                apply = self.terraform_calls("apply")
                self.assertEqual(apply[0]["signals"], ["SIGINT"])
                # It printed after the program was gone and ended as it chose, its state saved.
                self.assertEqual(apply[0]["exit"], 0)
                self.assertTrue(os.path.exists(state))

    def test_flow_detection_logs_json_entries(self):
        with open(os.path.join(self.module, "fake-tf-state.json"), "w") as f:
            json.dump({"is_standalone_flow": {"sensitive": False, "type": "bool", "value": False}}, f)
        r = self.run_qvex("apply", "--cluster", "demo")
        self.assertEqual(r.returncode, 0, r.stdout)
        entries = [json.loads(l) for l in r.stdout.decode().splitlines() if l.startswith("{")]
        flow = [e for e in entries if e.get("message") == "Flow determined"]
        self.assertEqual(len(flow), 1, entries)
        self.assertEqual(list(flow[0].keys()),
                         ["level", "module-directory", "standalone-flow", "time", "message"])
        self.assertEqual(flow[0]["level"], "info")
        self.assertEqual(flow[0]["module-directory"], self.module)
        self.assertIs(flow[0]["standalone-flow"], False)
        self.assertRegex(flow[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
        self.assertIn(json.dumps(flow[0], separators=(",", ":")), self.read_log())

    def test_unreadable_outputs_warn_and_fall_back_to_the_existing_cluster_flow(self):
        # A failing `terraform output`, and one that floods: kept in memory up to a bound only.
        for output, why in [({"steps": [{"err": "Error: state locked"}], "exit": 1},
                             "exit status 1"),
                            ({"steps": [{"out_mb": 65}]},
                             "output larger than 64 MiB (the most kept in memory); the command "
                             "was stopped")]:
            with self.subTest(why=why):
                self.control({"output": output})
                r = self.run_qvex("apply", "--cluster", "demo")
                entries = [json.loads(l) for l in r.stdout.decode().splitlines()
                           if l.startswith("{")]
                warn = [e for e in entries if e["level"] == "warn"]
                self.assertEqual(len(warn), 1, entries)
                self.assertEqual(warn[0]["message"], "failed to read details of directory")
                self.assertEqual(list(warn[0].keys()),
                                 ["level", "error", "module-directory", "time", "message"])
                self.assertIn("output -json", warn[0]["error"])
                self.assertTrue(warn[0]["error"].endswith(why), warn[0]["error"])
                # The existing-cluster flow: no infra-eks directory.
                self.assertNotIn("infra-k8s.state",
                                 os.listdir(os.path.join(self.config_root, "demo")))


class RealTerraformStops(Sandbox):
    """The real terraform, stopping after its interrupt while the program ends."""

    def setUp(self):
        super().setUp()
        self.use_identity_fake()
        self.write_kubeconfig()
        self.use_real_terraform(os.path.join(self.tmp, "modules"))
        self.module = os.path.join(self.config_root, "demo", "qvex.state")
        os.makedirs(self.module)
        # The resource's provisioner reads its command from a FIFO (the path is its input,
        # known only once it is created): Terraform is in the middle of the create, as with a
        # provider's slow call, until the test writes. Stopped there, it records the resource
        # (tainted) and ends; told twice, it quits at once and the state has nothing.
        self.fifo = os.path.join(self.tmp, "provisioner-command")
        os.mkfifo(self.fifo)
        with open(os.path.join(self.module, "main.tf"), "w", encoding="utf-8") as f:
            f.write('resource "terraform_data" "created" {\n'
                    f'  input = "{self.fifo}"\n'
                    '  provisioner "local-exec" {\n'
                    '    command = "echo ${file(self.input)}"\n'
                    '  }\n'
                    '}\n')

    def creating(self, proc):
        """The FIFO's write end, once Terraform reads it."""
        deadline = time.monotonic() + 120
        while True:
            try:
                return os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
            self.assertLess(time.monotonic(), deadline, "terraform never created the resource")
            self.assertIsNone(proc.poll())
            time.sleep(0.05)

    def test_the_resource_being_created_is_in_the_state_after_the_program_ended(self):
        for first, second in [(signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGKILL)]:
            with self.subTest(first=first.name, second=second.name):
                state = os.path.join(self.module, "terraform.tfstate")
                if os.path.exists(state):
                    os.remove(state)
                proc = self.start_qvex("apply", "--cluster", "demo")
                self.addCleanup(kill_terraform, self.module)
                fifo = self.creating(proc)
                proc.send_signal(first)
                self.read_until(proc, b"Gracefully shutting down...")
                proc.send_signal(second)
                proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, -second)
                # Terraform waits for the create under way (its output still written), then
                # records it and ends.
                time.sleep(1)
                try:
                    os.write(fifo, b"input")
                except BrokenPipeError:
                    pass  # Terraform is gone already
                os.close(fifo)
                deadline = time.monotonic() + 60
                while terraform_processes(self.module):
                    self.assertLess(time.monotonic(), deadline, "terraform never ended")
                    time.sleep(0.1)
                self.assertTrue(os.path.exists(state), "terraform saved no state")
                with open(state, encoding="utf-8") as f:
                    resources = json.load(f)["resources"]
                self.assertEqual([(r["name"], len(r["instances"])) for r in resources],
                                 [("created", 1)])


if __name__ == "__main__":
    unittest.main()
