#!/usr/bin/env python3
"""precheck against the sandbox's simulated cluster (moto + the fake Kubernetes API server):
wall time, peak RSS, AWS requests and connections per host; then the same with a fixed latency
added to every AWS request by a small delaying proxy in front of moto, with the wall time given
as a multiple of that latency (the number of AWS round trips on the critical path).

Usage: bench/precheck.py [path/to/qvex-setup] [runs] [latency-ms]
"""

import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from aws_proxy import AWSProxy  # noqa: E402
from precheck_env import PrecheckEnv  # noqa: E402
from measure import peak_rss_kib  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "qvex-setup")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
LATENCY = (float(sys.argv[3]) if len(sys.argv) > 3 else 50.0) / 1000.0
FAKE_TERRAFORM = os.path.join(HERE, "..", "tests", "fakes", "terraform")


def kube_stats(sim, reset=False):
    ctx = ssl.create_default_context(cafile=sim.ca_file)
    url = sim.kube_server + ("/_fake/stats/reset" if reset else "/_fake/stats")
    req = urllib.request.Request(url, method="POST" if reset else "GET", data=b"" if reset else None)
    return json.loads(urllib.request.urlopen(req, context=ctx).read() or b"{}")


def fresh_env(sim, proxy, tmp):
    """A first run for the cluster: an empty HOME with the simulation's kubeconfig."""
    home = tempfile.mkdtemp(dir=tmp)
    os.makedirs(os.path.join(home, ".kube"))
    shutil.copy(sim.kubeconfig, os.path.join(home, ".kube", "config"))
    bindir = os.path.join(home, "bin")
    os.makedirs(bindir)
    os.symlink(os.path.abspath(FAKE_TERRAFORM), os.path.join(bindir, "terraform"))
    env = {"HOME": home, "PATH": bindir + ":/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC"}
    env.update(sim.client_env(proxy.url))
    return env


def run_once(sim, proxy, tmp):
    argv = [BINARY, "precheck", "--cluster", "demo", "--region", sim.region,
            "--ssh-key-pair-name", "bench-key"]
    # Memory from a run of its own (through a launcher), time and counts from a direct one.
    status, rss = peak_rss_kib(argv, fresh_env(sim, proxy, tmp))
    if status != 0:
        raise SystemExit("precheck failed with status %d" % status)
    env = fresh_env(sim, proxy, tmp)
    proxy.reset()
    kube_stats(sim, reset=True)
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        raise SystemExit("precheck failed with status %d" % status)
    k = kube_stats(sim)
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss_kib": rss,
            "aws_requests": len(proxy.calls),
            "aws_connections": proxy.connections, "kube_requests": k["requests"],
            "kube_connections": k["connections"]}


def series(sim, delay, tmp):
    proxy = AWSProxy(sim.aws_endpoint, delay)
    try:
        run_once(sim, proxy, tmp)  # warm-up: moto's first answers are slower
        return [run_once(sim, proxy, tmp) for _ in range(RUNS)]
    finally:
        proxy.stop()


def main():
    tmp = tempfile.mkdtemp(prefix="qvex-bench-precheck-")
    sim = PrecheckEnv(os.path.join(tmp, "env"))
    try:
        base = series(sim, 0.0, tmp)
        slow = series(sim, LATENCY, tmp)
    finally:
        sim.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    med = lambda rs, key: statistics.median(r[key] for r in rs)
    print("precheck against the simulated cluster, %d runs each (medians)" % RUNS)
    print("  wall time:              %.3f s" % med(base, "wall"))
    print("  CPU time of qvex-setup: %.3f s (the rest is waiting for the peers)" % med(base, "cpu"))
    print("  peak RSS:               %.1f MiB" % (med(base, "rss_kib") / 1024))
    print("  AWS requests:           %d over %d connections (one host: moto)" %
          (med(base, "aws_requests"), med(base, "aws_connections")))
    print("  Kubernetes requests:    %d over %d connections (the API server)" %
          (med(base, "kube_requests"), med(base, "kube_connections")))
    extra = med(slow, "wall") - med(base, "wall")
    print("with %.0f ms added to every AWS request:" % (LATENCY * 1000))
    print("  wall time:              %.3f s (+%.3f s = %.1f x the latency)" %
          (med(slow, "wall"), extra, extra / LATENCY))


if __name__ == "__main__":
    main()
