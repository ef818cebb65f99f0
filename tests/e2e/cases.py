#!/usr/bin/env python3
"""The end-to-end tests as ctest runs them: one line per class of tests ("module.Class"), which
runs in a process of its own beside the others, followed by its number of tests, which ctest takes
as its cost so that the longest start first.

A class, not a test: the tests of a class share what they build once (a simulation made on first
use, a server), and on two cores another copy of it costs more than the parallelism gains. Read
from the source (ast), so listing imports nothing and starts nothing.

Usage: cases.py test_a.py [test_b.py...]
"""

import ast
import os
import sys


def units(path):
    module = os.path.splitext(os.path.basename(path))[0]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}

    def bases(c):
        return [b.id for b in c.bases if isinstance(b, ast.Name) and b.id in classes]

    def methods(c):
        """Every method name of c, its own and those of its bases in this file."""
        own = [n.name for n in c.body if isinstance(n, ast.FunctionDef)]
        for b in bases(c):
            own += [m for m in methods(classes[b]) if m not in own]
        return own

    out = []
    for name, c in classes.items():
        tests = [m for m in methods(c) if m.startswith("test")]
        if tests:
            out.append("%s.%s %d" % (module, name, len(tests)))
    return out


def main():
    for path in sys.argv[1:]:
        for unit in units(path):
            print(unit)


if __name__ == "__main__":
    main()
