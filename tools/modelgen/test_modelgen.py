"""Tests of the schema parser, resolver and C++ emitter: what they refuse, with where and why,
and the shape of what they write. The generated C++ itself is compiled and exercised by the
tests of tavmir-serde."""

from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import modelgen  # noqa: E402
from tvs.ast import SchemaError  # noqa: E402
from tvs.emit_cpp import emit  # noqa: E402
from tvs.resolve import load_model, rename_field, rename_variant  # noqa: E402


class SchemaTest(unittest.TestCase):
    def setUp(self) -> None:
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self) -> None:
        self.dir.cleanup()

    def write(self, name: str, text: str) -> str:
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(textwrap.dedent(text))
        return path

    def generate(self, text: str) -> dict[str, str]:
        path = self.write("m.tvs", "namespace t\n" + text)
        model, named = load_model([path])
        return emit(model, named[0], "p", {path: "p/m.hpp"})

    def refuses(self, text: str, message: str, line: int | None = None) -> None:
        with self.assertRaises(SchemaError) as cm:
            self.generate(text)
        self.assertIn(message, cm.exception.message)
        if line is not None:
            self.assertEqual(cm.exception.loc.line, line + 1)  # +1: the namespace line


class Refusals(SchemaTest):
    def test_names_and_types(self) -> None:
        self.refuses("record A { b: B }", "unknown type 'B'", 1)
        self.refuses("record A { b: u32 }\nrecord A { c: u32 }", "'A' is already declared", 2)
        self.refuses("record A { b: u32, b: bool }", "field 'b' given twice")
        self.refuses("record A { m: Map<u32, String> }", "map keys are strings")
        self.refuses("record A { v: Vec<u32, u32> }", "Vec takes 1 type argument")
        self.refuses("record A { v: u32<u8> }", "u32 takes no type arguments")
        self.refuses("record A { o: Option<Option<Option<u32>>> }", "at most two levels of Option")
        self.refuses("record A { a: A }", "A holds itself by value")
        self.refuses("record A { b: Option<B> }\nrecord B { a: A }", "holds itself by value")

    def test_attributes(self) -> None:
        self.refuses("record A @tag(\"kind\") {}", "@tag is not an attribute of a record", 1)
        self.refuses("record A { b: u32 @rename }", "@rename takes 1 argument")
        self.refuses("record A @rename_all(\"Title Case\") {}", "unknown rename rule")
        self.refuses("record A { b: u32 @keyed }", "@keyed is for Map fields")
        self.refuses("record A { b: u32 @ordered }", "@ordered is for Vec fields")
        self.refuses("record A { b: Option<u32> @default }", "already none when absent")
        self.refuses("record A { a: u32 @rename(\"b\"), b: u32 }", "wire name \"b\" is also the key of 'a'")

    def test_enums(self) -> None:
        self.refuses("enum E { A }", "needs one of @tag(\"key\"), @external or @string")
        self.refuses("enum E @tag(\"k\") @external { A }", "needs one of")
        self.refuses("enum E @string { A, B { x: u32 } }", "unit variants only")
        self.refuses("enum E @tag(\"kind\") { A(u32, u32) }", "cannot carry a tuple variant")
        self.refuses("enum E @tag(\"kind\") { A(String) }", "must hold a record with fields")
        self.refuses("record L(String)\nenum E @tag(\"kind\") { A(L) }", "must hold a record with fields")
        self.refuses("enum E @tag(\"kind\") { A { kind: u32 } }", "has the tag key")
        self.refuses("enum E @external { A, A }", "variant 'A' given twice")
        self.refuses("enum E @external @rename_all(\"lowercase\") { Ab, AB }", "wire name \"ab\"")
        self.refuses("enum E @external { Variant(u32) }", "cannot be named 'Variant'")

    def test_syntax(self) -> None:
        self.refuses("record A { b u32 }", "expected ':'", 1)
        self.refuses("record A { b: u32", "found the end of the file")
        self.refuses("thing A {}", "unknown declaration 'thing'")
        self.refuses("record A { b: u32 } $", "unexpected character '$'")

    def test_includes(self) -> None:
        self.write("other.tvs", "namespace o\nrecord B { x: u32 }\n")
        path = self.write("m.tvs", 'namespace t\ninclude "other.tvs"\nrecord A { b: B }\n')
        model, named = load_model([path])
        files = emit(model, named[0], "p", {path: "p/m.hpp", os.path.join(self.dir.name, "other.tvs"): "q/other.hpp"})
        self.assertIn('#include "q/other.hpp"', files["m.hpp"])
        self.assertIn("::o::B b;", files["m.hpp"])
        # A type that is declared elsewhere but not included is unknown here.
        self.write("third.tvs", "namespace t\nrecord C { x: u32 }\n")
        lone = self.write("lone.tvs", "namespace t\nrecord D { c: C }\n")
        with self.assertRaises(SchemaError):
            load_model([os.path.join(self.dir.name, "third.tvs"), lone])
        missing = self.write("missing.tvs", 'include "nowhere.tvs"\n')
        with self.assertRaises(SchemaError):
            load_model([missing])

    def test_cli_reports_an_include_from_no_known_call(self) -> None:
        self.write("other.tvs", "namespace o\nrecord B { x: u32 }\n")
        path = self.write("m.tvs", 'namespace t\ninclude "other.tvs"\nrecord A { b: B }\n')
        out = os.path.join(self.dir.name, "out")
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            self.assertEqual(modelgen.main(["--out-dir", out, "--prefix", "p", path]), 1)
        self.assertIn("other.tvs is not generated by this or an earlier tavmir_model() call", err.getvalue())
        known = f"{os.path.join(self.dir.name, 'other.tvs')}=q/other.hpp"
        self.assertEqual(modelgen.main(["--out-dir", out, "--prefix", "p", "--known", known, path]), 0)
        self.assertTrue(os.path.exists(os.path.join(out, "m.hpp")))


class Output(SchemaTest):
    def test_records_and_wire_names(self) -> None:
        files = self.generate("""
            record Action @rename_all("camelCase") {
              label_text: String
              delete: Option<bool>
              kind_: String @rename("kind")
              count: u32 @default
            }
        """)
        h, cpp = files["m.hpp"], files["m.cpp"]
        self.assertIn("std::optional<bool> delete_;", h)
        self.assertIn("std::uint32_t count{};", h)
        self.assertIn("BOOST_DESCRIBE_STRUCT(Action, (), (label_text, delete_, kind_, count))", h)
        self.assertIn("TAVMIR_SERDE_DECLARE(t::Action);", h)
        self.assertIn('{.member = "label_text", .rename = "labelText"}', cpp)
        self.assertIn('{.member = "delete_", .rename = "delete"}', cpp)
        self.assertIn('{.member = "kind_", .rename = "kind"}', cpp)
        self.assertIn('{.member = "count", .default_value = true}', cpp)

    def test_enums(self) -> None:
        files = self.generate("""
            record Inner { x: u32 }
            enum Unit @tag("kind") { A, B }
            enum Data @external @rename_all("snake_case") {
              Plain
              Wrapped(Inner)
              Pair(u32, String)
              Named { inner: Inner }
            }
        """)
        h, cpp = files["m.hpp"], files["m.cpp"]
        self.assertIn("enum class Unit {\n  A,\n  B,\n};", h)
        self.assertIn("using Variant = std::variant<Plain, Wrapped, Pair, Named>;", h)
        self.assertIn("    Inner value;", h)
        self.assertIn("    std::uint32_t _0;\n    std::string _1;", h)
        self.assertIn("BOOST_DESCRIBE_STRUCT(Data::Pair, (), (_0, _1))", h)
        self.assertIn('{.name = "Wrapped", .rename = "wrapped", .kind = VariantKind::newtype}', cpp)
        self.assertIn('{.name = "Pair", .rename = "pair", .kind = VariantKind::tuple}', cpp)
        self.assertIn('.tag = "kind"', cpp)

    def test_types_held_by_value_come_first(self) -> None:
        h = self.generate("record A { b: B, c: Vec<C> }\nrecord B { x: u32 }\nrecord C { a: Option<Box<A>> }")["m.hpp"]
        self.assertLess(h.index("struct B {"), h.index("struct A {"))
        self.assertLess(h.index("struct A {"), h.index("struct C {"))

    def test_a_variant_named_like_a_type_spells_the_type_in_full(self) -> None:
        h = self.generate("record Take { id: String }\nenum Scope @tag(\"kind\") { Take(Take) }")["m.hpp"]
        self.assertIn("    ::t::Take value;", h)


class Renames(unittest.TestCase):
    def test_rules(self) -> None:
        self.assertEqual(rename_field("start_offset", "camelCase"), "startOffset")
        self.assertEqual(rename_field("start_offset", "PascalCase"), "StartOffset")
        self.assertEqual(rename_field("start_offset", "kebab-case"), "start-offset")
        self.assertEqual(rename_field("start_offset", "SCREAMING_SNAKE_CASE"), "START_OFFSET")
        self.assertEqual(rename_variant("BulletList", "kebab-case"), "bullet-list")
        self.assertEqual(rename_variant("BulletList", "snake_case"), "bullet_list")
        self.assertEqual(rename_variant("BulletList", "camelCase"), "bulletList")
        self.assertEqual(rename_variant("BulletList", "lowercase"), "bulletlist")
        self.assertEqual(rename_variant("HTTPServer", "snake_case"), "h_t_t_p_server")
        self.assertEqual(rename_variant("BulletList", "SCREAMING-KEBAB-CASE"), "BULLET-LIST")


if __name__ == "__main__":
    unittest.main()
