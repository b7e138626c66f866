#!/usr/bin/env python3
"""Checks that the engine's layers include one way: a file includes headers
of its own layer and of the layers below it, never of one above.

    check_layers.py [ENGINE_DIR] [--libraries CORE.a ARCHIVE.a FRONT.a]

The layers, lowest first, are the folders core/ (the services), archive/
(the passes and the archive) and front/ (the program's top). Every quoted
include of a .cpp or .h file in them is looked up in the engine's folders as
the build does; one found only in a higher layer is reported with its file
and line, and the status is then 1.

With the layers' libraries, lowest first, a symbol that one of them uses and
a higher one defines is reported too: a declaration written out by hand
reaches up as surely as an include.
"""

import os
import re
import subprocess
import sys

LAYERS = ["core", "archive", "front"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def headers_of(engine):
    """Header name -> the lowest layer that has a file of that name."""
    found = {}
    for rank, layer in enumerate(LAYERS):
        folder = os.path.join(engine, layer)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".h"):
                found.setdefault(name, rank)
    return found


def layer_of_path(engine, path):
    """The rank of the layer a path lies in, or None outside them."""
    rel = os.path.relpath(os.path.realpath(path), os.path.realpath(engine))
    top = rel.split(os.sep)[0]
    return LAYERS.index(top) if top in LAYERS else None


def violations(engine):
    names = headers_of(engine)
    out = []
    for rank, layer in enumerate(LAYERS):
        folder = os.path.join(engine, layer)
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    beside = os.path.join(folder, target)
                    if os.path.exists(beside):
                        where = layer_of_path(engine, beside)
                    else:
                        where = names.get(os.path.basename(target)) if "/" not in target else \
                            layer_of_path(engine, os.path.join(engine, target))
                    if where is not None and where > rank:
                        out.append("%s/%s:%d: includes \"%s\" of %s/, a layer above %s/" %
                                   (layer, name, number, target, LAYERS[where], layer))
    return out


NM_LINE = re.compile(r"^(?:[0-9a-fA-F]+\s+)?([A-Za-z])\s+(.+)$")


def symbols(library, which):
    """Names the library defines (strongly: an inline function or template
    defined weakly in two layers belongs to neither) or leaves undefined."""
    out = subprocess.run(["nm", "-C", "-g", which, library], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        m = NM_LINE.match(line.strip())
        if m and (m.group(1) == "U" or m.group(1) in "TDBRGS"):
            names.add(m.group(2))
    return names


def link_violations(libraries):
    defined = [symbols(lib, "--defined-only") for lib in libraries]
    out = []
    for rank, lib in enumerate(libraries):
        used = symbols(lib, "--undefined-only") - defined[rank]
        for higher in range(rank + 1, len(libraries)):
            for name in sorted(used & defined[higher]):
                out.append("%s uses %s of %s, a layer above" %
                           (os.path.basename(lib), name, os.path.basename(libraries[higher])))
    return out


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    args = argv[1:]
    libraries = []
    if "--libraries" in args:
        at = args.index("--libraries")
        libraries = args[at + 1:]
        args = args[:at]
    engine = args[0] if args else os.path.normpath(os.path.join(here, "..", ".."))
    found = violations(engine) + link_violations(libraries)
    for v in found:
        print(v)
    if found:
        print("%d reference(s) against the layers' order (core, archive, front)" % len(found))
        return 1
    print("layers: every include%s runs downwards" % (" and every symbol" if libraries else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
