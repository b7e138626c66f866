#!/usr/bin/env python3
"""Self-test of the layer check on small engine trees of its own."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


def make_tree(root, files):
    for layer in check_layers.LAYERS:
        os.makedirs(os.path.join(root, layer), exist_ok=True)
    for path, text in files.items():
        with open(os.path.join(root, path), "w") as f:
            f.write(text)


class CheckLayers(unittest.TestCase):
    HEADERS = {"core/run.h": "", "archive/blockio.h": "", "front/driver.h": ""}

    def check(self, path, text):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(self.HEADERS, **{path: text}))
            return check_layers.violations(root)

    def test_includes_of_the_same_or_a_lower_layer_pass(self):
        cases = [
            ("core/walk.cpp", '#include "run.h"\n#include <cstdio>\n'),
            ("archive/scan.cpp", '#include "run.h"\n#include "blockio.h"\n'),
            ("front/main.cpp", '#include "driver.h"\n#include "blockio.h"\n#include "run.h"\n'),
            ("core/walk.cpp", '// #include "blockio.h" in a comment\n#include "missing.h"\n'),
        ]
        for path, text in cases:
            self.assertEqual(self.check(path, text), [], path)

    def test_an_include_from_a_higher_layer_is_reported(self):
        cases = [
            ("core/select.cpp", '#include "run.h"\n#include "blockio.h"\n', "core/select.cpp:2:"),
            ("core/walk.h", '#  include "driver.h"\n', "core/walk.h:1:"),
            ("core/params.cpp", '#include "../archive/blockio.h"\n', "core/params.cpp:1:"),
            ("archive/create.cpp", '#include "front/driver.h"\n', "archive/create.cpp:1:"),
        ]
        for path, text, where in cases:
            found = self.check(path, text)
            self.assertEqual(len(found), 1, path)
            self.assertTrue(found[0].startswith(where), found[0])

    def test_the_command_fails_on_a_wrong_include(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(self.HEADERS, **{"core/x.cpp": '#include "blockio.h"\n'}))
            self.assertEqual(check_layers.main(["check_layers.py", root]), 1)
            os.remove(os.path.join(root, "core/x.cpp"))
            self.assertEqual(check_layers.main(["check_layers.py", root]), 0)


if __name__ == "__main__":
    unittest.main()
