"""Tests of the include check's plugin (include_check.cpp): small unity units whose later
sources lean on what an earlier one included or defined, which compile without the plugin and
fail with it, naming the file, the name and where it is declared; what needs no include
(a forward declaration, C's `typedef struct X X`); and a precompiled header's include graph.

The plugin and the compiler come from the environment (INCLUDE_CHECK_PLUGIN,
INCLUDE_CHECK_CXX), as cmake/TavmirIncludeCheck.cmake registers the test."""

from __future__ import annotations

import os
import subprocess
import tempfile
import textwrap
import unittest

PLUGIN = os.environ.get("INCLUDE_CHECK_PLUGIN", "")
CXX = os.environ.get("INCLUDE_CHECK_CXX", "")

HEADERS = {
    "helper.hpp": "#pragma once\nint helper();\nstruct Box { int v; };\nBox make_box();\n",
    "twice.hpp": "#pragma once\n#define TWICE(x) ((x) * 2)\n",
    "loose.hpp": "#pragma once\nstd::string loose_name();\n",  # uses <string> it does not include
    "c_thing.h": "#pragma once\ntypedef struct CThing { int x; } CThing;\n",
    "opaque.hpp": "#pragma once\nstruct CThing;\nstruct Box;\nint size_of(const CThing* t);\nBox* find_box();\n",
}


@unittest.skipUnless(os.path.isfile(PLUGIN) and CXX, "the plugin is built with TAVMIR_INCLUDE_CHECK, by the compiler it names")
class IncludeCheck(unittest.TestCase):
    def setUp(self) -> None:
        self.dir = tempfile.TemporaryDirectory()
        for name, text in HEADERS.items():
            self.write(name, text)

    def tearDown(self) -> None:
        self.dir.cleanup()

    def write(self, name: str, text: str) -> str:
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(textwrap.dedent(text))
        return path

    def compile(self, sources: dict[str, str], plugin: bool = True, extra: list[str] | None = None):
        """Compiles the sources as one unit, in their order, as the unity units do."""
        for name, text in sources.items():
            self.write(name, text)
        unit = self.write("unit.cxx", "".join(f'#include "{name}"\n' for name in sources))
        args = [CXX, "-std=c++20", "-fsyntax-only", "-iquote", self.dir.name, *(extra or []), unit]
        if plugin:
            args.insert(1, f"-fplugin={PLUGIN}")
        return subprocess.run(args, capture_output=True, text=True)

    def test_a_source_that_leans_on_what_an_earlier_one_brought(self) -> None:
        first = '#include "helper.hpp"\n#include "twice.hpp"\nint a_local() { return 1; }\n'
        cases = [
            # (what the second source does, what the check says)
            ("int b() { return helper(); }", "function 'helper' is declared in"),
            ("int b() { return a_local(); }", "function 'a_local' is declared in"),
            ("int b() { return TWICE(2); }", "macro 'TWICE' is declared in"),
            ("int b(Box* p) { return p->v; }", "type 'Box' is declared in"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.assertEqual(self.compile({"a.cpp": first, "b.cpp": text}, plugin=False).returncode, 0)
                out = self.compile({"a.cpp": first, "b.cpp": text})
                self.assertNotEqual(out.returncode, 0)
                self.assertIn("b.cpp:1:", out.stderr)
                self.assertIn(message, out.stderr)
                self.assertIn("which this file does not include", out.stderr)
        # Once it includes what it uses, it passes.
        out = self.compile({"a.cpp": first, "b.cpp": '#include "helper.hpp"\nint b() { return helper(); }\n'})
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_a_header_that_does_not_compile_alone(self) -> None:
        out = self.compile({"a.cpp": "#include <string>\n", "b.cpp": '#include "loose.hpp"\n'})
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("loose.hpp:2:6: error: type 'std::string' is declared in", out.stderr)

    def test_a_value_needs_the_definition_a_pointer_does_not(self) -> None:
        first = '#include "helper.hpp"\n#include "c_thing.h"\n'
        # A forward declaration names a type, also one that C declares as `typedef struct X X`.
        out = self.compile({"a.cpp": first, "b.cpp": '#include "opaque.hpp"\nint b(CThing* t) { return size_of(t); }\n'
                                                     "int c() { return find_box() != nullptr; }\n"})
        self.assertEqual(out.returncode, 0, out.stderr)
        out = self.compile({"a.cpp": first, "b.cpp": '#include "opaque.hpp"\nBox make_box();\n'
                                                     "int b() { return make_box().v; }\n"})
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("the definition of 'Box' is declared in", out.stderr)

    def test_what_only_the_precompiled_header_brings(self) -> None:
        pch = os.path.join(self.dir.name, "pch.hxx.pch")
        # The header it includes is read again only from the precompiled header's graph.
        self.write("via.hpp", '#pragma once\n#include "helper.hpp"\n')
        header = self.write("pch.hxx", '#include "via.hpp"\n')
        made = subprocess.run([CXX, f"-fplugin={PLUGIN}", "-std=c++20", "-x", "c++-header", "-iquote", self.dir.name,
                               header, "-o", pch], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(os.path.isfile(pch + ".includes"))
        uses = ["-include-pch", pch]
        self.assertEqual(self.compile({"b.cpp": "int b() { return helper(); }\n"}, plugin=False, extra=uses).returncode, 0)
        out = self.compile({"b.cpp": "int b() { return helper(); }\n"}, extra=uses)
        self.assertIn("function 'helper' is declared in", out.stderr)
        # Through a header it includes, which the precompiled header brings with its graph.
        out = self.compile({"b.cpp": '#include "via.hpp"\nint b() { return helper(); }\n'}, extra=uses)
        self.assertEqual(out.returncode, 0, out.stderr)


if __name__ == "__main__":
    unittest.main()
