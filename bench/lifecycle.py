#!/usr/bin/env python3
"""The whole installation's baseline: both flows of scripts/sandbox.sh, run several times each,
with the median wall time of every step and the median share of it spent in terraform (the
sandbox times every terraform run through a shim on the PATH).

Usage: bench/lifecycle.py [path/to/qvex-setup] [runs] [--against OTHER-BINARY]
                          [--steps STEP,STEP,...]

--steps runs the existing-cluster flow with those steps (repeats allowed: `apply,apply` shows a
first install beside an apply of a module that already has state, which goes through the saved,
checked plan). With --against, each run of the first binary is paired with one of the other (in
alternating order), and the medians are printed side by side.
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "scripts", "sandbox.sh")


def run(binary, flow, steps, tmp):
    summary = os.path.join(tmp, "summary-%s.json" % flow)
    argv = ["bash", SANDBOX, "--binary", binary, "--flow", flow, "--summary-json", summary]
    if steps:
        argv += ["--steps", steps]
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                       check=False)
    if r.returncode != 0:
        raise SystemExit("sandbox --flow %s failed (%d): %s" % (flow, r.returncode, r.stderr))
    with open(summary, encoding="utf-8") as f:
        return json.load(f)["steps"]


def medians(runs):
    """Per step (by position): the median wall and terraform seconds, or None when skipped."""
    out = []
    for i, step in enumerate(runs[0]):
        if step.get("skipped"):
            out.append((step["step"], None, None))
            continue
        out.append((step["step"], statistics.median(r[i]["seconds"] for r in runs),
                    statistics.median(r[i]["terraform_seconds"] for r in runs)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "qvex-setup"))
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--against")
    parser.add_argument("--steps")
    args = parser.parse_args()
    binaries = [args.binary] + ([args.against] if args.against else [])
    flows = ("existing",) if args.steps else ("existing", "standalone")
    with tempfile.TemporaryDirectory() as tmp:
        for flow in flows:
            runs = {b: [] for b in binaries}
            for i in range(args.runs):
                for b in (binaries if i % 2 == 0 else binaries[::-1]):
                    runs[b].append(run(b, flow, args.steps, tmp))
            figures = [medians(runs[b]) for b in binaries]
            print("%s flow, medians of %d runs%s" % (
                flow, args.runs, " (wall, terraform; then the other binary's)"
                if len(binaries) > 1 else ""))
            print("  %-18s" % "step" + "".join("%9s %11s %7s" % ("wall", "terraform", "share")
                                               for _ in binaries))
            totals = [[0.0, 0.0] for _ in binaries]
            for i, (step, _, _) in enumerate(figures[0]):
                line = "  %-18s" % step
                for k, f in enumerate(figures):
                    _, wall, tf = f[i]
                    if wall is None:
                        line += "%9s %11s %7s" % ("skipped", "", "")
                        continue
                    totals[k][0] += wall
                    totals[k][1] += tf
                    line += "%7.2f s %9.2f s %6.0f%%" % (wall, tf, 100 * tf / wall if wall else 0)
                print(line)
            print("  %-18s" % "all steps" + "".join(
                "%7.2f s %9.2f s %6.0f%%" % (w, t, 100 * t / w if w else 0) for w, t in totals)
                + "\n")


if __name__ == "__main__":
    main()
