#!/usr/bin/env python3
"""The whole installation's baseline: both flows of scripts/sandbox.sh, run several times each,
with the median wall time of every step and the median share of it spent in terraform (the
sandbox times every terraform run through a shim on the PATH).

Usage: bench/lifecycle.py [path/to/qvex-setup] [runs]
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "scripts", "sandbox.sh")
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "qvex-setup")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def run(flow, tmp):
    summary = os.path.join(tmp, "summary-%s.json" % flow)
    r = subprocess.run(["bash", SANDBOX, "--binary", BINARY, "--flow", flow,
                        "--summary-json", summary], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=False)
    if r.returncode != 0:
        raise SystemExit("sandbox --flow %s failed (%d): %s" % (flow, r.returncode, r.stderr))
    with open(summary, encoding="utf-8") as f:
        return json.load(f)["steps"]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for flow in ("existing", "standalone"):
            runs = [run(flow, tmp) for _ in range(RUNS)]
            print("%s flow, medians of %d runs" % (flow, RUNS))
            print("  %-18s %9s %11s %7s" % ("step", "wall", "terraform", "share"))
            total = tf_total = 0.0
            for i, step in enumerate(runs[0]):
                if step.get("skipped"):
                    print("  %-18s %9s" % (step["step"], "skipped"))
                    continue
                wall = statistics.median(r[i]["seconds"] for r in runs)
                tf = statistics.median(r[i]["terraform_seconds"] for r in runs)
                total += wall
                tf_total += tf
                print("  %-18s %7.2f s %9.2f s %6.0f%%" % (step["step"], wall, tf,
                                                          100 * tf / wall if wall else 0))
            print("  %-18s %7.2f s %9.2f s %6.0f%%\n" % ("all steps", total, tf_total,
                                                        100 * tf_total / total if total else 0))


if __name__ == "__main__":
    main()
