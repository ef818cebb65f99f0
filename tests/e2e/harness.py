"""What the end-to-end tests share. Sandbox runs the built qvex-setup binary in a sandbox: a
temporary HOME, a PATH with the fake terraform, no AWS or Kubernetes settings from the machine.
SimulatedCluster is the simulated AWS account and EKS cluster that the tests of a module share,
and SimulatedSandbox a Sandbox whose runs reach it. OK_ICON and WARN_ICON mark report lines.

Importing it puts tests/fakes (the simulated account and cluster, the fake API server, the proxy
in front of moto, the management server's sshd) on the import path, so a test module imports
harness before any of them."""

import json
import os
import shutil
import signal
import stat
import subprocess
import time
import sys
import tempfile
import unittest

BINARY = os.environ.get("QVEX_BINARY", "")


def sanitized(binary=None):
    """Whether the binary under test is a sanitizer build (it links libasan or libtsan): its
    allocator keeps freed memory in quarantine, so memory figures say nothing of the program."""
    r = subprocess.run(["ldd", binary or BINARY], capture_output=True, text=True, check=False)
    return "libasan" in r.stdout or "libtsan" in r.stdout


# The real terraform, found on the PATH the tests were started with.
REAL_TERRAFORM = shutil.which("terraform")
SOURCE_DIR = os.environ.get("QVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_TERRAFORM = os.path.join(SOURCE_DIR, "tests", "fakes", "terraform")
# Beside this file rather than under QVEX_SOURCE_DIR: the fakes of the checkout the tests come from.
FAKES_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fakes"))
if FAKES_DIR not in sys.path:
    sys.path.insert(0, FAKES_DIR)

# The icons of the program's report lines: the OK icon brings its own blank, the warning icon has
# none, so a line reads "  " + OK_ICON + " text" or "  " + WARN_ICON + " text".
OK_ICON = "\U0001F5F8 "
WARN_ICON = "\u26a0\ufe0f"
KUBECONFIG = """apiVersion: v1
kind: Config
clusters:
- name: demo
  cluster:
    server: https://127.0.0.1:6443
contexts:
- name: demo
  context:
    cluster: demo
    user: demo
current-context: demo
users:
- name: demo
  user:
    token: not-a-real-token
"""


class Sandbox(unittest.TestCase):
    """A test case whose every run happens in a fresh HOME."""

    def setUp(self):
        if not BINARY:
            self.skipTest("QVEX_BINARY is not set")
        self.tmp = tempfile.mkdtemp(prefix="qvex-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        os.symlink(os.path.abspath(FAKE_TERRAFORM), os.path.join(self.bin, "terraform"))
        self.tf_log = os.path.join(self.tmp, "terraform-calls.jsonl")
        self.env = {
            "HOME": self.home,
            "PATH": self.bin + ":/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            "FAKE_TF_LOG": self.tf_log,
            # Keep the machine's own AWS settings out of reach.
            "AWS_CONFIG_FILE": os.path.join(self.tmp, "no-aws-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self.tmp, "no-aws-credentials"),
            "AWS_EC2_METADATA_DISABLED": "true",
        }

    def use_identity_fake(self, known_clusters=()):
        """Runs that take --cluster learn the account they act in before anything else: without
        the simulation, a fake that names one account (tests/fakes/identity_aws.py) and dummy
        credentials and region, unless the test set its own. With known_clusters, EKS knows
        those clusters, whose ARNs name the account, and only EKS is sent to the fake: STS keeps
        its own endpoint, which the runs then never call."""
        import identity_aws  # pylint: disable=import-outside-toplevel
        if known_clusters:
            identity_aws.KNOWN_CLUSTERS.update(known_clusters)
            self.addCleanup(identity_aws.KNOWN_CLUSTERS.difference_update, known_clusters)
            self.env["AWS_ENDPOINT_URL_EKS"] = identity_aws.url()
        else:
            self.env["AWS_ENDPOINT_URL"] = identity_aws.url()
        self.env.setdefault("AWS_ACCESS_KEY_ID", "testing")
        self.env.setdefault("AWS_SECRET_ACCESS_KEY", "testing")
        self.env.setdefault("AWS_REGION", "us-east-1")

    def use_real_terraform(self, modules_dir):
        """Puts the real terraform where the fake was and packs the simulated module archives into
        modules_dir for --module-src-dir (tests/modules); skips the test without terraform."""
        if not REAL_TERRAFORM:
            self.skipTest("terraform is not on the PATH; this test runs the real one")
        link = os.path.join(self.bin, "terraform")
        os.remove(link)
        os.symlink(REAL_TERRAFORM, link)
        sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "modules"))
        import pack  # pylint: disable=import-outside-toplevel
        return pack.pack_modules(modules_dir, "dev")

    def terraform_calls(self, command=None):
        """What the fake terraform was asked to do in this sandbox, in order (it appends one JSON
        object a call to FAKE_TF_LOG): every call, or those of one command."""
        if not os.path.exists(self.tf_log):
            return []
        with open(self.tf_log, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
        return [c for c in calls if command is None or c["command"] == command]

    # Paths
    @property
    def config_root(self):
        return os.path.join(self.home, ".qvex")

    @property
    def run_log(self):
        return os.path.join(self.config_root, "qvex-setup.log")

    def read_log(self):
        with open(self.run_log, encoding="utf-8") as f:
            return f.read()

    def write_kubeconfig(self):
        path = os.path.join(self.home, ".kube", "config")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(KUBECONFIG)
        return path

    def run_qvex(self, *args, env=None, binary=None, stderr=subprocess.PIPE, cwd=None, timeout=120):
        e = dict(self.env)
        e.update(env or {})
        return subprocess.run(
            [binary or BINARY, *args],
            env=e,
            cwd=cwd or self.tmp,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=stderr,
            timeout=timeout,
            check=False,
        )

    def run_qvex_on_terminal(self, *args, env=None, timeout=120):
        """Runs the binary with standard output and standard error on a pseudo-terminal of 100
        columns; gives the exit status and everything the terminal received."""
        import pty  # pylint: disable=import-outside-toplevel
        import fcntl  # pylint: disable=import-outside-toplevel
        import struct  # pylint: disable=import-outside-toplevel
        import termios  # pylint: disable=import-outside-toplevel
        e = dict(self.env)
        e.update(env or {})
        e.setdefault("TERM", "xterm")
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        p = subprocess.Popen([BINARY, *args], env=e, cwd=self.tmp, stdin=subprocess.DEVNULL,
                             stdout=slave, stderr=slave)
        os.close(slave)
        out = b""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other side is gone: everything was read
                    break
                if not chunk:
                    break
                out += chunk
        finally:
            os.close(master)
        return p.wait(timeout=max(1, deadline - time.monotonic())), out

    def read_until(self, proc, marker=b"waiting for a signal", timeout=60):
        """What a started binary printed up to and including marker (the fake terraform's line
        when it waits for a signal, by default); fails the test if it ends or times out first."""
        deadline = time.time() + timeout
        seen = b""
        while marker not in seen:
            self.assertLess(time.time(), deadline, seen)
            chunk = os.read(proc.stdout.fileno(), 65536)
            self.assertTrue(chunk, seen)
            seen += chunk
        return seen

    def start_qvex(self, *args, env=None):
        """Starts the binary in its own session, as a terminal would run a foreground job."""
        e = dict(self.env)
        e.update(env or {})
        return subprocess.Popen(
            [BINARY, *args],
            env=e,
            cwd=self.tmp,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )

    def mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def listing(self, root):
        """Every path below root, relative, sorted."""
        out = []
        for d, dirs, files in os.walk(root):
            for n in dirs + files:
                out.append(os.path.relpath(os.path.join(d, n), root))
        return sorted(out)


class SimulatedCluster:
    """A simulated AWS account and EKS cluster (moto and the fake Kubernetes API server, started by
    tests/fakes/precheck_env.py) that the tests of one module share: starting them costs seconds,
    and each test leaves the simulation as it found it. A test module declares it once and starts
    and stops it in one line each:

        SIM = SimulatedCluster("destroy")

        def setUpModule():
            SIM.start()

        def tearDownModule():
            SIM.stop()

    start() is idempotent, so a module that wants the servers only once a test needs them leaves
    setUpModule out: SimulatedSandbox starts the simulation on first use.

    endpoint: as PrecheckEnv's ("public", "private", "forbidden"). proxy: an AWSProxy in front of
    moto too, built with transform, through which the runs of SimulatedSandbox then reach AWS.
    auth_mode: the cluster's authentication mode, as PrecheckEnv's (the scenario's by default); a
    test that changes it with self.sim.set_auth_mode() sets it back. self.sim.admitted(role_arn)
    and self.sim.status_as(...) tell whether the cluster lets a role in by its mode."""

    def __init__(self, name, endpoint="public", proxy=False, transform=None, auth_mode=None):
        self.name = name
        self.endpoint = endpoint
        self.auth_mode = auth_mode
        self.with_proxy = proxy
        self.transform = transform
        self.dir = None
        self.sim = None
        self.proxy = None
        self._cleanups = []

    def start(self):
        """Starts the servers unless they run; the PrecheckEnv."""
        if self.sim is None:
            from precheck_env import PrecheckEnv  # pylint: disable=import-outside-toplevel
            self.dir = tempfile.mkdtemp(prefix="qvex-%s-env-" % self.name)
            try:
                self.sim = PrecheckEnv(self.dir, self.endpoint, auth_mode=self.auth_mode)
                if self.with_proxy:
                    from aws_proxy import AWSProxy  # pylint: disable=import-outside-toplevel
                    self.proxy = AWSProxy(self.sim.aws_endpoint, transform=self.transform)
            except BaseException:
                self.stop()
                raise
        return self.sim

    def add_cleanup(self, function):
        """function runs at stop(), before the simulation ends: for a server started beside it."""
        self._cleanups.append(function)

    def stop(self):
        """Ends whatever start() and add_cleanup() left running, the latest first, and removes the
        simulation's folder; nothing to do when it never started."""
        cleanups, self._cleanups = self._cleanups, []
        for function in reversed(cleanups):
            function()
        if self.proxy is not None:
            self.proxy.stop()
            self.proxy = None
        if self.sim is not None:
            self.sim.stop()
            self.sim = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def fake_api(self, method, path, body=None):
        """One request to the fake Kubernetes API server, its control paths /_fake/... included
        (tests/fakes/k8s_apiserver.py); the decoded JSON answer."""
        return self.sim.api(method, path, body)


class SimulatedSandbox(Sandbox):
    """A Sandbox whose runs reach its class's SimulatedCluster (started here if it does not run
    yet): the simulation's AWS settings are in self.env, through the proxy when it has one, whose
    record of calls each test starts empty. self.sim and self.proxy are the simulation's."""

    simulation = None  # each test class names its module's SimulatedCluster

    def setUp(self):
        super().setUp()
        self.sim = self.simulation.start()
        self.proxy = self.simulation.proxy
        if self.proxy is not None:
            self.proxy.reset()
            self.addCleanup(self.proxy.reset)
        self.env.update(self.sim.client_env(self.proxy.url if self.proxy is not None else None))

    def fake_api(self, method, path, body=None):
        return self.simulation.fake_api(method, path, body)

    def copy_kubeconfig(self):
        """The simulation's kubeconfig (its cluster, the fake API server's CA, a token it lets in)
        as ~/.kube/config of the sandbox's HOME; its path."""
        path = os.path.join(self.home, ".kube", "config")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(self.sim.kubeconfig, path)
        return path

    def use_simulated_modules(self):
        """The real terraform on the simulated modules: their archives packed into self.modules
        (for --module-src-dir) and what they need to reach the simulation in self.env; the
        archives by module name. Skips the test without terraform."""
        self.modules = os.path.join(self.tmp, "modules")
        archives = self.use_real_terraform(self.modules)
        self.env.update(self.sim.module_env())
        return archives


def terraform_processes(module_dir):
    """The live terraform processes working in module_dir (zombies left to init do not count)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and ("-chdir=" + module_dir).encode() in argv:
            found.append(int(pid))
    return found


def interrupt_group(proc):
    """A terminal's Ctrl-C: SIGINT to the whole foreground process group."""
    os.killpg(proc.pid, signal.SIGINT)
