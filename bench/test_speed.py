#!/usr/bin/env python3
"""How long the feedback loop takes: the test tiers on fresh clones of the current commit, and the
rebuild after one command's source file changed. Every figure is taken on a clone of HEAD in a
temporary folder, with a compiler cache of its own (CCACHE_DIR in that folder), so the machine's
cache is neither used nor disturbed. Prints the figures; checks nothing.

Usage: bench/test_speed.py [figure...]

  quick       the README's test command (scripts/test.sh) with an empty compiler cache
  full-cold   .ci/run (scripts/test.sh --full) with an empty compiler cache
  full-warm   .ci/run on a second clone, after full-cold ran on the first with the same cache
  touch       one command's source file changed: rebuild qvex-setup and its test binary
  clone-hits  the normal build of a second clone in another folder: the cache's hit rate

Without arguments: quick, touch, clone-hits (about a quarter of an hour on two cores). The full
tier's figures take the better part of an hour and are asked for by name. Add --keep to leave
the folder (its path is printed).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FIGURES = ("quick", "full-cold", "full-warm", "touch", "clone-hits")
DEFAULT = ("quick", "touch", "clone-hits")
# A command's source file, as a developer would change it.
TOUCHED = "src/commands/version.cpp"


def clone(work, name):
    path = os.path.join(work, name)
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", SOURCE, path], check=True)
    return path


def timed(argv, cwd, env, log):
    """Wall seconds of argv run in cwd; its output goes to log. Fails the script if argv fails."""
    start = time.perf_counter()
    with open(log, "w", encoding="utf-8") as out:
        r = subprocess.run(argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                           check=False)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit("%s failed with status %d (see %s)" % (" ".join(argv), r.returncode, log))
    return took


def cache_stats(env):
    """The compiler cache's counters since its last zeroing: (hits, misses)."""
    out = subprocess.run(["ccache", "--print-stats"], env=env, capture_output=True, text=True,
                         check=True).stdout
    counters = dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)
    value = lambda k: int(counters.get(k, "0"))  # noqa: E731
    hits = value("direct_cache_hit") + value("preprocessed_cache_hit")
    misses = value("cache_miss")
    return hits, misses


def minutes(seconds):
    return "%d s (%.1f min)" % (seconds, seconds / 60)


def main():
    args = [a for a in sys.argv[1:] if a != "--keep"]
    keep = "--keep" in sys.argv[1:]
    unknown = [a for a in args if a not in FIGURES]
    if unknown:
        raise SystemExit("unknown figure %s; one of: %s" % (", ".join(unknown), ", ".join(FIGURES)))
    wanted = args or list(DEFAULT)
    if shutil.which("ccache") is None:
        raise SystemExit("ccache is missing: run scripts/install-deps.sh")

    work = tempfile.mkdtemp(prefix="qvex-test-speed-")
    env = dict(os.environ, CCACHE_DIR=os.path.join(work, "ccache"))
    build = ["cmake", "-S", ".", "-B", "build", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    print("commit %s, %d cores, folder %s" % (
        subprocess.run(["git", "-C", SOURCE, "rev-parse", "--short", "HEAD"], capture_output=True,
                       text=True, check=True).stdout.strip(), os.cpu_count(), work))
    try:
        first = None
        if "quick" in wanted:
            first = clone(work, "quick")
            took = timed(["./scripts/test.sh"], first, env, os.path.join(work, "quick.log"))
            print("README test command, empty cache:      " + minutes(took))
        if "full-cold" in wanted or "full-warm" in wanted:
            shutil.rmtree(env["CCACHE_DIR"], ignore_errors=True)
            cold = clone(work, "full-cold")
            took = timed(["./.ci/run"], cold, env, os.path.join(work, "full-cold.log"))
            if "full-cold" in wanted:
                print(".ci/run, empty cache:                  " + minutes(took))
            if "full-warm" in wanted:
                warm = clone(work, "full-warm")
                took = timed(["./.ci/run"], warm, env, os.path.join(work, "full-warm.log"))
                print(".ci/run, same commit built before:     " + minutes(took))
            first = first or cold
        if "touch" in wanted or "clone-hits" in wanted:
            if first is None:
                first = clone(work, "first")
                timed(build, first, env, os.path.join(work, "configure.log"))
                timed(["cmake", "--build", "build"], first, env, os.path.join(work, "build.log"))
        if "clone-hits" in wanted:
            second = clone(work, "second-clone-elsewhere")
            subprocess.run(["ccache", "--zero-stats"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            timed(build, second, env, os.path.join(work, "second-configure.log"))
            took = timed(["cmake", "--build", "build"], second, env,
                         os.path.join(work, "second-build.log"))
            hits, misses = cache_stats(env)
            rate = 100.0 * hits / (hits + misses) if hits + misses else 0.0
            print("second clone, normal build:            %s, cache hits %d of %d (%.1f %%)" % (
                minutes(took), hits, hits + misses, rate))
        if "touch" in wanted:
            # A change the compiler sees (a comment alone would be a cache hit), new at every run.
            with open(os.path.join(first, TOUCHED), "a", encoding="utf-8") as f:
                f.write("namespace {\n[[maybe_unused]] constexpr long kChangedByBench = %d;\n}\n"
                        % time.time_ns())
            took = timed(["cmake", "--build", "build", "--target", "qvex-setup", "qvex_app_tests"],
                         first, env, os.path.join(work, "touch.log"))
            print("%s changed, qvex-setup and its tests rebuilt: %.1f s" % (TOUCHED, took))
    finally:
        if keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
