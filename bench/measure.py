"""Peak memory of one program run, shared by the benchmark scripts."""

import os
import shutil
import subprocess
import tempfile

TIME = "/usr/bin/time"  # GNU time, Debian package "time"


def peak_rss_kib(argv, env, **popen_args):
    """Exit status and peak RSS (KiB) of one run of argv alone.

    os.wait4 on a child started from Python would not do: exec keeps the high-water mark of the
    memory the child shared with its parent until then, so the figure would be this interpreter's.
    GNU time forks from a small process of its own and reports its child's figure."""
    if not os.access(TIME, os.X_OK):
        raise SystemExit("%s is missing (Debian package \"time\")" % TIME)
    fd, path = tempfile.mkstemp(prefix="qvex-bench-rss-")
    os.close(fd)
    try:
        r = subprocess.run([TIME, "-f", "%M", "-o", path, *argv], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                           **popen_args)
        with open(path, encoding="utf-8") as f:
            return r.returncode, int(f.read().split()[-1])
    finally:
        os.unlink(path)
