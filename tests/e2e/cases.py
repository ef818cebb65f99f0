#!/usr/bin/env python3
"""The end-to-end tests as ctest runs them: one line per unit that can run on its own, beside the
others, in a process of its own ("module.Class" or "module.Class.test_method").

A class whose tests share a fixture (setUpClass, or the module's setUpModule) is one unit, so its
fixture starts once; any other test is a unit of its own. Read from the source (ast), so listing
imports nothing and starts nothing.

Usage: cases.py test_a.py [test_b.py...]
"""

import ast
import os
import sys


def units(path):
    module = os.path.splitext(os.path.basename(path))[0]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    shared_module = any(isinstance(n, ast.FunctionDef) and n.name == "setUpModule"
                        for n in tree.body)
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
        if not tests:
            continue
        if shared_module or "setUpClass" in methods(c):
            out.append("%s.%s" % (module, name))
        else:
            out += ["%s.%s.%s" % (module, name, t) for t in sorted(tests)]
    return out


def main():
    for path in sys.argv[1:]:
        for unit in units(path):
            print(unit)


if __name__ == "__main__":
    main()
