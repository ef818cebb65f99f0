#!/usr/bin/env python3
"""Start-up cost: median wall time and peak RSS of `qvex-setup version`, side by side with
`aws --version` and `kubectl version --client` on the same machine in the same run.

Usage: bench/version.py [path/to/qvex-setup] [runs]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from measure import peak_rss_kib

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "qvex-setup")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 30


def measure(argv, env):
    """Wall seconds of one run of argv, and its peak RSS (KiB) from a second run (measuring the
    memory needs a launcher whose own start-up would count in the time)."""
    start = time.perf_counter()
    status = subprocess.call(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{argv[0]} failed with status {status}")
    _, rss = peak_rss_kib(argv, env)
    return wall, rss


def bench(name, argv, env):
    measure(argv, env)  # warm the page cache
    walls, rss = [], []
    for _ in range(RUNS):
        w, r = measure(argv, env)
        walls.append(w)
        rss.append(r)
    med = statistics.median(walls)
    print(f"{name:28s} median {med * 1000:8.2f} ms   peak RSS {max(rss) / 1024:6.1f} MiB")
    return med, max(rss)


def main():
    home = tempfile.mkdtemp(prefix="qvex-bench-")
    try:
        bindir = os.path.join(home, "bin")
        os.makedirs(bindir)
        os.symlink(os.path.join(HERE, "..", "tests", "fakes", "terraform"),
                   os.path.join(bindir, "terraform"))
        env = {"HOME": home, "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "AWS_CONFIG_FILE": os.path.join(home, "none"),
               "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none")}
        print(f"{RUNS} runs each")
        q, q_rss = bench("qvex-setup version", [os.path.abspath(BINARY), "version"], env)
        for name, argv in (("aws --version", ["aws", "--version"]),
                           ("kubectl version --client", ["kubectl", "version", "--client"])):
            if shutil.which(argv[0]):
                other, _ = bench(name, argv, dict(os.environ))
                print(f"{'':28s} qvex-setup is {other / q:6.1f}x faster")
        print(f"goal: >= 20x faster than aws --version, peak RSS < 16 MiB "
              f"(now {q_rss / 1024:.1f} MiB)")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
