#!/usr/bin/env python3
"""precheck against the sandbox's simulated cluster (moto + the fake Kubernetes API server), and
against a large one (10 node groups, 12 subnets): wall time, peak RSS, AWS requests, connections
and the most requests in flight at once; then the same with a fixed latency added to every AWS
request by a small delaying proxy in front of moto, with the wall time's growth given as a
multiple of that latency: the number of AWS round trips on the critical path.

Usage: bench/precheck.py [path/to/qvex-setup] [runs] [latency-ms] [--against OTHER-BINARY]
                         [--cluster benchmark|large|both]

With --against, every figure is measured for the other binary too (say, a build of the code
before a change) and printed beside the first one's.

The most requests in flight are as the proxy sees them, and it takes new connections one at a
time: when many open at once it counts fewer than the client has under way, so the connections
can exceed it by a few. The client opens a connection only when every pooled one is busy.
"""

import argparse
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
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))
from aws_proxy import AWSProxy  # noqa: E402
from precheck_env import PrecheckEnv  # noqa: E402
from measure import peak_rss_kib  # noqa: E402

FAKE_TERRAFORM = os.path.join(HERE, "..", "tests", "fakes", "terraform")


def large_cluster(scenario):
    """The simulated cluster grown to 10 node groups and 12 subnets: seven more private subnets,
    each with a route table of its own through one of the two NAT gateways."""
    cluster = next(c for c in scenario["eks_clusters"] if c["name"] == "demo")
    for i in range(7):
        ref = "private-x%d" % i
        scenario["subnets"].append({"ref": ref, "vpc": "vpc", "cidr": "10.20.%d.0/24" % (40 + i),
                                    "az": "us-east-1%s" % "abc"[i % 3]})
        scenario["route_tables"].append({
            "ref": "rt-" + ref, "vpc": "vpc", "subnets": [ref],
            "routes": [{"cidr": "0.0.0.0/0", "nat": "nat-a" if i % 2 else "nat-b"}]})
        cluster["subnets"].append(ref)
    for i in range(8):
        cluster["nodegroups"].append({"name": "pool-%d" % i, "role": "demo-eks-node-role",
                                      "subnets": ["private-a", "private-b"]})


CLUSTERS = {"benchmark": None, "large": large_cluster}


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


def run_once(binary, sim, proxy, tmp):
    argv = [binary, "precheck", "--cluster", "demo", "--region", sim.region,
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
            "aws_requests": len(proxy.calls), "aws_connections": proxy.connections,
            "aws_peak": proxy.peak_in_flight, "kube_requests": k["requests"],
            "kube_connections": k["connections"]}


def series(binary, sim, delay, runs, tmp):
    proxy = AWSProxy(sim.aws_endpoint, delay)
    try:
        run_once(binary, sim, proxy, tmp)  # warm-up: moto's first answers are slower
        return [run_once(binary, sim, proxy, tmp) for _ in range(runs)]
    finally:
        proxy.stop()


def measure(binary, sim, latency, runs, tmp):
    base = series(binary, sim, 0.0, runs, tmp)
    slow = series(binary, sim, latency, runs, tmp)
    med = lambda rs, key: statistics.median(r[key] for r in rs)
    figures = {key: med(base, key) for key in base[0]}
    figures["slow_wall"] = med(slow, "wall")
    figures["round_trips"] = (figures["slow_wall"] - figures["wall"]) / latency
    return figures


ROWS = [
    ("wall time", lambda f: "%.3f s" % f["wall"]),
    ("CPU time of qvex-setup", lambda f: "%.3f s" % f["cpu"]),
    ("peak RSS", lambda f: "%.1f MiB" % (f["rss_kib"] / 1024)),
    ("AWS requests", lambda f: "%d" % f["aws_requests"]),
    ("AWS connections (1 host)", lambda f: "%d" % f["aws_connections"]),
    ("AWS in flight, most (proxy)", lambda f: "%d" % f["aws_peak"]),
    ("Kubernetes requests", lambda f: "%d" % f["kube_requests"]),
    ("Kubernetes connections", lambda f: "%d" % f["kube_connections"]),
    ("wall time, latency added", lambda f: "%.3f s" % f["slow_wall"]),
    ("round trips on critical path", lambda f: "%.1f" % f["round_trips"]),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "qvex-setup"))
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("latency_ms", nargs="?", type=float, default=50.0)
    parser.add_argument("--against")
    parser.add_argument("--cluster", choices=["benchmark", "large", "both"], default="both")
    args = parser.parse_args()
    binaries = [args.binary] + ([args.against] if args.against else [])
    latency = args.latency_ms / 1000.0
    clusters = list(CLUSTERS) if args.cluster == "both" else [args.cluster]

    print("precheck, %d runs each (medians); round trips on the critical path = growth of the "
          "wall time with %.0f ms added to every AWS request, / %.0f ms" %
          (args.runs, args.latency_ms, args.latency_ms))
    for name in clusters:
        tmp = tempfile.mkdtemp(prefix="qvex-bench-precheck-")
        sim = PrecheckEnv(os.path.join(tmp, "env"), extend=CLUSTERS[name])
        try:
            results = [measure(b, sim, latency, args.runs, tmp) for b in binaries]
        finally:
            sim.stop()
            shutil.rmtree(tmp, ignore_errors=True)
        print("\n%s cluster" % name)
        header = "  %-30s" % "" + "".join("%16s" % os.path.basename(b)[:15] for b in binaries)
        print(header)
        for label, fmt in ROWS:
            print("  %-30s" % label + "".join("%16s" % fmt(f) for f in results))


if __name__ == "__main__":
    main()
