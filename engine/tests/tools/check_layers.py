#!/usr/bin/env python3
"""Checks that the engine's layers include one way: a file includes headers
of its own layer and of the layers below it, never of one above.

    check_layers.py [ENGINE_DIR]

The layers, lowest first, are the folders core/ (the services), archive/
(the passes and the archive) and front/ (the program's top). Every quoted
include of a .cpp or .h file in them is looked up in the engine's folders as
the build does; one found only in a higher layer is reported with its file
and line, and the status is then 1.
"""

import os
import re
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


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    engine = argv[1] if len(argv) > 1 else os.path.normpath(os.path.join(here, "..", ".."))
    found = violations(engine)
    for v in found:
        print(v)
    if found:
        print("%d include(s) against the layers' order (core, archive, front)" % len(found))
        return 1
    print("layers: every include runs downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
