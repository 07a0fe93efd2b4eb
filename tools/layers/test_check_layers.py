"""The layer check on a fixture tree with a wrong edge put in on purpose, and on the real tree.

Run from this folder: python3 -m unittest test_check_layers. CMAKE_COMMAND names the cmake
to configure the fixture with; TAVMIR_SOURCE_DIR and TAVMIR_TARGET_GRAPH, when set, the
real tree and its build's target graph.
"""

import contextlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

import check_layers

HERE = os.path.dirname(os.path.abspath(__file__))


def run_check(root, graph):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = check_layers.main(["--root", root, "--graph", graph])
    return status, out.getvalue()


class FixtureTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="layer-fixture-")
        cls.root = os.path.join(cls.tmp, "src")
        cls.build = os.path.join(cls.tmp, "build")
        shutil.copytree(os.path.join(HERE, "fixture"), cls.root)
        cls.cmake = os.environ.get("CMAKE_COMMAND", "cmake")
        cls.configure()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def configure(cls, *options):
        subprocess.run(
            [cls.cmake, "-S", cls.root, "-B", cls.build, "-DCMAKE_CXX_COMPILER_LAUNCHER=",
             f"-DTARGET_GRAPH_MODULE={os.path.join(HERE, 'TargetGraph.cmake')}",
             "-DWRONG_LINK=OFF", "-DWRONG_TEST_LINK=OFF", *options],
            check=True, stdout=subprocess.DEVNULL)

    def check(self):
        return run_check(self.root, os.path.join(self.build, "graph.json"))

    @contextlib.contextmanager
    def edited(self, rel, text):
        """The file `rel` of the fixture holds `text` (appended to what it holds) for a while."""
        path = os.path.join(self.root, rel)
        old = None
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write((old or "") + text)
        try:
            yield
        finally:
            if old is None:
                os.remove(path)
            else:
                with open(path, "w") as f:
                    f.write(old)

    def test_sound_tree_passes(self):
        status, out = self.check()
        self.assertEqual(status, 0, out)

    def test_link_to_a_higher_layer_fails(self):
        self.configure("-DWRONG_LINK=ON")
        try:
            status, out = self.check()
        finally:
            self.configure()
        self.assertEqual(status, 1)
        self.assertIn("low (low (1)) links high of the higher layer high (2)", out)

    def test_library_linking_a_tests_only_helper_fails(self):
        self.configure("-DWRONG_TEST_LINK=ON")
        try:
            status, out = self.check()
        finally:
            self.configure()
        self.assertEqual(status, 1)
        self.assertIn("low (low (1)) links helper, which only tests may use", out)

    def test_wrong_includes_fail_with_their_line(self):
        cases = [
            ("desktop/low/src/low.cpp", '#include "high/high.hpp"\n',
             "desktop/low/src/low.cpp:4: low (1) includes desktop/high/include/high/high.hpp of the higher layer high (2)"),
            ("desktop/low/include/low/low.hpp", '#include <high/high.hpp>\n',
             "desktop/low/include/low/low.hpp:4: low (1) includes desktop/high/include/high/high.hpp"),
            ("desktop/high/src/high.cpp", '#include "testing/helper.hpp"\n',
             "desktop/high/src/high.cpp:6: includes desktop/testing/include/testing/helper.hpp, which only tests may use"),
        ]
        for rel, line, fault in cases:
            with self.subTest(rel=rel), self.edited(rel, line):
                status, out = self.check()
                self.assertEqual(status, 1)
                self.assertIn(fault, out)

    def test_allowed_includes_pass(self):
        # Downwards, within a layer, a test using the tests-only helper, and whatever is not
        # of the tree.
        with self.edited("desktop/high/src/high.cpp", '#include "low/low.hpp"\n#include <vector>\n'), \
                self.edited("desktop/high/tests/high_test.cpp", '#include "testing/helper.hpp"\n'):
            status, out = self.check()
        self.assertEqual(status, 0, out)

    def test_file_in_no_layer_fails(self):
        with self.edited("desktop/elsewhere/x.cpp", "int x;\n"):
            status, out = self.check()
        self.assertEqual(status, 1)
        self.assertIn("desktop/elsewhere/x.cpp: in no layer", out)


@unittest.skipUnless(os.environ.get("TAVMIR_TARGET_GRAPH"), "TAVMIR_TARGET_GRAPH names no build's target graph")
class RealTree(unittest.TestCase):
    def test_real_tree_passes(self):
        root = os.environ.get("TAVMIR_SOURCE_DIR", os.path.join(HERE, "..", ".."))
        status, out = run_check(root, os.environ["TAVMIR_TARGET_GRAPH"])
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
