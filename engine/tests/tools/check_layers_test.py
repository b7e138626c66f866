#!/usr/bin/env python3
"""Self-test of the layer check on small engine trees of its own."""

import os
import shutil
import subprocess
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


def library(folder, name, source):
    """A static library of one object compiled from C source."""
    c = os.path.join(folder, name + ".c")
    o = os.path.join(folder, name + ".o")
    a = os.path.join(folder, "lib" + name + ".a")
    with open(c, "w") as f:
        f.write(source)
    subprocess.run(["cc", "-c", c, "-o", o], check=True)
    subprocess.run(["ar", "rcs", a, o], check=True)
    return a


@unittest.skipUnless(shutil.which("cc") and shutil.which("ar") and shutil.which("nm"),
                     "needs cc, ar and nm")
class CheckLinks(unittest.TestCase):
    def test_a_symbol_of_a_higher_layer_is_reported(self):
        with tempfile.TemporaryDirectory() as root:
            core = library(root, "core", "int pass_count(void);\nint service(void) { return pass_count(); }\n")
            archive = library(root, "archive", "int service(void);\nint pass_count(void) { return service(); }\n")
            found = check_layers.link_violations([core, archive])
            self.assertEqual(len(found), 1, found)
            self.assertIn("pass_count", found[0])
            self.assertEqual(check_layers.link_violations([archive, core]), [
                "libarchive.a uses service of libcore.a, a layer above"])

    def test_calls_downwards_and_to_the_system_pass(self):
        with tempfile.TemporaryDirectory() as root:
            core = library(root, "core", "#include <string.h>\nint service(const char *s) { return (int)strlen(s); }\n")
            archive = library(root, "archive", "int service(const char *);\nint pass(void) { return service(\"x\"); }\n")
            self.assertEqual(check_layers.link_violations([core, archive]), [])


if __name__ == "__main__":
    unittest.main()
