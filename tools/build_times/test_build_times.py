import contextlib
import io
import os
import tempfile
import unittest

import build_times


def write_log(folder, rows):
    path = os.path.join(folder, ".ninja_log")
    with open(path, "w", encoding="utf-8") as log:
        log.write("# ninja log v5\n")
        for start, end, output in rows:
            log.write(f"{start}\t{end}\t0\t{output}\tfeedbeef\n")
    return path


class BuildTimes(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def run_tool(self, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = build_times.main(list(args))
        return code, out.getvalue()

    def test_steps_count_once_and_by_kind(self):
        # As ninja writes it: a step as it ends.
        log = write_log(self.folder, [
            (0, 1000, "lib/b.dir/b.cpp.o"),
            # one model generation writing three files, one of them named by its absolute path
            (1000, 3000, "lib/tavmir_model/x.hpp"),
            (1000, 3000, "lib/tavmir_model/x.cpp"),
            (1000, 3000, os.path.join(self.folder, "lib/tavmir_model/x.cpp")),
            (0, 4000, "lib/a.dir/unity_0.cxx.o"),
            (4000, 4500, "lib/liba.a"),
            (4500, 7500, "lib/a-tests"),
            (7500, 8000, "lib/a-tests_suites.cmake"),
            # an output built twice: the last run counts
            (8000, 9000, "lib/b.dir/b.cpp.o"),
        ])
        steps = build_times.read_log(log)
        self.assertEqual(len(steps), 6)
        self.assertEqual(build_times.totals(steps),
                         {"compile": 5.0, "generated": 2.0, "archive": 0.5, "link": 3.0, "test listing": 0.5})
        # Two steps ran side by side only from 1 to 3 s (b's first run does not count).
        self.assertEqual(build_times.tail_seconds(steps, 2), 9.0 - 2.0)

    def test_a_second_run_in_the_log_comes_after_the_first(self):
        log = write_log(self.folder, [(0, 1000, "a.o"), (0, 3000, "b.o"), (0, 500, "c.o"), (500, 2000, "d.o")])
        steps = build_times.read_log(log)
        self.assertEqual(steps["c.o"], (3000, 3500))
        self.assertEqual(build_times.span(steps), 5.0)

    def test_from_a_byte_only_the_build_that_appended_counts(self):
        log = write_log(self.folder, [(0, 1000, "a.o"), (0, 3000, "b.o")])
        first = os.path.getsize(log)
        with open(log, "a", encoding="utf-8") as appended:
            appended.write("0\t500\t0\tc.o\tfeedbeef\n")
        self.assertEqual(build_times.read_log(log, first), {"c.o": (0, 500)})
        self.assertEqual(len(build_times.read_log(log)), 3)

    def test_report_and_compare_name_the_long_and_grown_steps(self):
        old = write_log(tempfile.mkdtemp(), [(0, 1000, "a.o"), (0, 5000, "b.o")])
        new = write_log(self.folder, [(0, 3000, "a.o"), (0, 5000, "b.o"), (0, 500, "c.o")])
        reference = os.path.join(self.folder, "reference.tsv")
        self.assertEqual(self.run_tool("save", old, reference)[0], 0)
        code, text = self.run_tool("report", new, "--top", "2", "--reference", reference, "--processors", "2")
        self.assertEqual(code, 0)
        self.assertRegex(text, r"compile +8 s +reference +6 s \(\+42 %\)")
        self.assertIn("    5.0      5.0  b.o", text)
        self.assertIn("    3.0      1.0  a.o", text)
        self.assertNotIn("c.o", text)
        code, text = self.run_tool("compare", old, new, "--top", "1")
        self.assertEqual(code, 0)
        self.assertIn("    1.0     3.0    +2.0  a.o", text)

    def test_a_file_that_is_no_ninja_log_is_an_error(self):
        path = os.path.join(self.folder, "other")
        with open(path, "w", encoding="utf-8") as file:
            file.write("0\t1\t0\ta.o\tx\n")
        with contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(self.run_tool("report", path)[0], 1)
        self.assertIn("not a ninja log", err.getvalue())


if __name__ == "__main__":
    unittest.main()
