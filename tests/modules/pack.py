#!/usr/bin/env python3
"""Packs the simulated Terraform modules into the archives qvex-setup's --module-src-dir expects.

    pack.py DEST [--version VERSION]

writes DEST/qvex-VERSION.tar.gz, qvex-iam-VERSION.tar.gz, qkarpenter-VERSION.tar.gz and
infra-eks-VERSION.tar.gz (VERSION defaults to "dev", the version of a plain build) and prints
their paths, one a line. From Python: pack_modules(dest, version) returns {module: path}.

Each archive holds, at its root, the module's own files (tests/modules/<module>/), the shared
qvex_sim.py and no-outputs.tfstate, and a generated version.tf that sets local.module_version to
VERSION. The archives
are deterministic: entries sorted, owner root, fixed modes and modification times, no name or time
in the gzip header; the same sources and version give the same bytes.
"""

import argparse
import gzip
import io
import os
import re
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ("qvex", "qvex-iam", "qkarpenter", "infra-eks")
SHARED = ("qvex_sim.py", "no-outputs.tfstate")
MTIME = 946684800  # 2000-01-01T00:00:00Z
VERSION_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+-]*$")


def archive_name(module, version):
    return "%s-%s.tar.gz" % (module, version)


def module_files(module, version):
    """(name in the archive, bytes) of one module, sorted by name."""
    src = os.path.join(HERE, module)
    files = {}
    for name in os.listdir(src):
        path = os.path.join(src, name)
        if os.path.isfile(path) and not name.endswith(".pyc"):
            with open(path, "rb") as f:
                files[name] = f.read()
    for name in SHARED:
        with open(os.path.join(HERE, name), "rb") as f:
            files[name] = f.read()
    files["version.tf"] = ('# Written by pack.py: the version this archive was packed as.\n'
                           'locals {\n  module_version = "%s"\n}\n' % version).encode()
    return sorted(files.items())


def pack_module(module, dest, version="dev"):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in module_files(module, version):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = MTIME
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            tar.addfile(info, io.BytesIO(data))
    path = os.path.join(dest, archive_name(module, version))
    tmp = path + ".tmp"
    with open(tmp, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as gz:
            gz.write(buf.getvalue())
    os.replace(tmp, path)
    return path


def pack_modules(dest, version="dev"):
    """Packs all four modules into dest (created if missing); returns {module: archive path}."""
    if not VERSION_RE.match(version):
        raise ValueError("version %r is not usable in an archive name" % version)
    dest = os.path.abspath(dest)
    os.makedirs(dest, exist_ok=True)
    return {m: pack_module(m, dest, version) for m in MODULES}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dest", help="folder for the archives (created if missing)")
    parser.add_argument("--version", default="dev",
                        help='the qvex-setup version the archives are named after (default "dev")')
    args = parser.parse_args(argv)
    try:
        paths = pack_modules(args.dest, args.version)
    except ValueError as e:
        parser.error(str(e))
    for module in MODULES:
        print(paths[module])


if __name__ == "__main__":
    sys.exit(main())
