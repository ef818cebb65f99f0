#!/usr/bin/env python3
"""Streaming Terraform output through the run log: peak RSS of qvex-setup while a fake terraform
prints 1 MiB and 200 MiB of lines during `apply`, and the throughput.

The peak RSS is read from /proc/<pid>/status (VmHWM) while the run goes on, so it is the
qvex-setup process alone, not the fake terraform it starts.

Usage: bench/stream.py [path/to/qvex-setup] [sizes in MiB...]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = sys.argv[1:]
BINARY = ARGS[0] if ARGS else os.path.join(HERE, "..", "build", "qvex-setup")
SIZES = [float(a) for a in ARGS[1:]] or [1, 200]

KUBECONFIG = """apiVersion: v1
kind: Config
clusters: [{name: c, cluster: {server: "https://127.0.0.1:6443"}}]
users: [{name: u, user: {token: t}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
"""


def hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run(home, env, mib):
    module = os.path.join(home, ".qvex", "bench", "qvex.state")
    os.makedirs(module, exist_ok=True)
    with open(os.path.join(module, "main.tf"), "w") as f:
        f.write("# bench\n")
    with open(os.path.join(module, "fake-tf.json"), "w") as f:
        json.dump({"init": {"steps": []}, "apply": {"steps": [{"out_mb": mib}]}}, f)
    log = os.path.join(home, ".qvex", "qvex-setup.log")
    if os.path.exists(log):
        os.remove(log)
    start = time.perf_counter()
    proc = subprocess.Popen([os.path.abspath(BINARY), "apply", "--cluster", "bench"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            v = hwm_kib(proc.pid)
            if v:
                peak[0] = max(peak[0], v)
            time.sleep(0.01)

    t = threading.Thread(target=sample)
    t.start()
    received = 0
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        received += len(chunk)
    proc.wait()
    done.set()
    t.join()
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"apply failed with status {proc.returncode}")
    logged = os.path.getsize(log)
    print(f"{mib:7.1f} MiB: wall {wall:6.2f} s  {received / wall / 1e6:7.1f} MB/s to the terminal, "
          f"run log {logged / 1e6:7.1f} MB, peak RSS {peak[0] / 1024:5.1f} MiB")
    return peak[0]


def main():
    home = tempfile.mkdtemp(prefix="qvex-stream-")
    try:
        bindir = os.path.join(home, "bin")
        os.makedirs(bindir)
        os.symlink(os.path.join(HERE, "..", "tests", "fakes", "terraform"),
                   os.path.join(bindir, "terraform"))
        os.makedirs(os.path.join(home, ".kube"))
        with open(os.path.join(home, ".kube", "config"), "w") as f:
            f.write(KUBECONFIG)
        env = {"HOME": home, "PATH": bindir + ":/usr/bin:/bin",
               "AWS_CONFIG_FILE": os.path.join(home, "none"),
               "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none")}
        peaks = [run(home, env, mib) for mib in SIZES]
        print(f"peak RSS difference between {SIZES[0]} MiB and {SIZES[-1]} MiB: "
              f"{(peaks[-1] - peaks[0]) / 1024:.2f} MiB (goal: under 4 MiB)")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
