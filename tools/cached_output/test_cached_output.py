import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cached_output.py")

# A generator that counts its runs beside its output.
GENERATOR = """import sys
out = sys.argv[1]
with open(out + ".runs", "a") as f:
    f.write("x")
with open(out, "w") as f:
    f.write(open(__file__).read().splitlines()[-1])
# version 1
"""


class CachedOutput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cache = os.path.join(self.tmp.name, "cache")

    def tearDown(self):
        self.tmp.cleanup()

    def clone(self, name, generator=GENERATOR):
        root = os.path.join(self.tmp.name, name)
        os.makedirs(os.path.join(root, "build"), exist_ok=True)
        with open(os.path.join(root, "gen.py"), "w") as f:
            f.write(generator)
        return root

    def run_in(self, root, extra=(), cache_disabled=False):
        out = os.path.join(root, "build", "picture.cpp")
        gen = os.path.join(root, "gen.py")
        # The cache is on unless a case turns it off, whatever the build that runs the tests was given.
        env = {k: v for k, v in os.environ.items() if k != "CCACHE_DISABLE"}
        if cache_disabled:
            env["CCACHE_DISABLE"] = "1"
        result = subprocess.run([sys.executable, SCRIPT, "--cache", self.cache, "--root", root, "--output", out,
                                 "--input", gen, *extra, "--", sys.executable, gen, out],
                                capture_output=True, text=True, env=env)
        runs = out + ".runs"
        count = len(open(runs).read()) if os.path.exists(runs) else 0
        text = open(out).read() if os.path.exists(out) else None
        return result, count, text

    def test_a_second_clone_copies_and_a_changed_script_runs_again(self):
        first = self.clone("a")
        _, runs, text = self.run_in(first)
        self.assertEqual((runs, text), (1, "# version 1"))
        # Another folder, the same script: copied, not run.
        second = self.clone("b")
        _, runs, text = self.run_in(second)
        self.assertEqual((runs, text), (0, "# version 1"))
        # The script changed: it runs, and its new output is what a third clone gets.
        third = self.clone("c", GENERATOR.replace("version 1", "version 2"))
        _, runs, text = self.run_in(third)
        self.assertEqual((runs, text), (1, "# version 2"))

    def test_with_the_compiler_cache_off_every_clone_runs_and_nothing_is_stored(self):
        for name in ("a", "b"):
            result, runs, text = self.run_in(self.clone(name), cache_disabled=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual((runs, text), (1, "# version 1"))
        self.assertFalse(os.path.exists(self.cache))

    def test_a_failing_generator_fails_and_stores_nothing(self):
        root = self.clone("a", "import sys\nsys.exit(3)\n")
        result, _, text = self.run_in(root)
        self.assertNotEqual(result.returncode, 0)
        self.assertIsNone(text)
        self.assertFalse(os.path.exists(self.cache) and any(os.scandir(self.cache)))

    def test_an_input_that_is_not_a_regular_file_is_refused(self):
        root = self.clone("a")
        result, runs, _ = self.run_in(root, ["--input", "/dev/null"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not a regular input file", result.stderr)
        self.assertEqual(runs, 0)

    def test_a_cache_that_cannot_be_written_still_gives_the_output(self):
        with open(self.cache, "w") as f:  # a file where the folder should be
            f.write("")
        root = self.clone("a")
        result, runs, text = self.run_in(root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((runs, text), (1, "# version 1"))
        self.assertIn("not stored", result.stderr)


if __name__ == "__main__":
    unittest.main()
