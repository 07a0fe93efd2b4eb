"""Tests of the schema parser, resolver and emitters (records, debug forms, store patches,
interfaces, services, task kinds, command effects, the scheme's resources, the page
protocol's reference): what they refuse, with where and why, and the shape of what they write. The generated C++ itself is compiled and exercised by the tests
of tavmir-serde, tavmir-rich-text and tavmir-store, and over a toy schema of every other form
by desktop/tavmir/tests/model/toy_model_test.cpp."""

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
from tvs import emit_debug, emit_effects, emit_host, emit_iface, emit_service, emit_store, emit_tasks  # noqa: E402
from tvs import emit_protocol, emit_resource  # noqa: E402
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
        self.refuses("record A { v: Vec<Option<Option<u32>>> }", "only the whole type of a field")
        self.refuses("record A { a: A }", "A holds itself by value")
        self.refuses("record A { b: Option<B> }\nrecord B { a: A }", "holds itself by value")

    def test_attributes(self) -> None:
        self.refuses("record A(String) @tag(\"kind\")", "@tag on a record is for records written as objects")
        self.refuses("record A @tag(\"kind\") { kind: u32 }", "a field of A has the tag key \"kind\"")
        self.refuses("record A @tag(\"kind\") @tag(\"k\") {}", "given twice")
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
        self.refuses("enum E @tag(\"kind\") { A(R) }\nrecord R { kind: String, n: u32 }", "a field of R has the tag key")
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
        tagged = self.generate('record Zoom @tag("kind") { factor: Option<f64> }')["m.cpp"]
        self.assertIn('TAVMIR_SERDE_DEFINE_RECORD(t::Zoom, .name = "Zoom", .tag = "kind");', tagged)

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

    def test_member_declarations(self) -> None:
        h = self.generate("""
            record A @member("std::uint64_t len() const;") @member("A split_at(std::uint64_t offset);") { x: u32 }
            enum E @tag("type") @member("void trim();") { V(A) }
        """)["m.hpp"]
        self.assertIn("  std::uint32_t x{};\n\n  std::uint64_t len() const;\n  A split_at(std::uint64_t offset);\n", h)
        self.assertIn("  Variant value;", h)
        self.assertIn("  void trim();\n", h)
        self.refuses("enum U @string @member(\"void f();\") { A }", "takes no members")

    def test_member_declarations_name_their_headers(self) -> None:
        h = self.generate("""
            extern T "x/t.hpp"
            record A @member("std::shared_ptr<B> b() const;", "<memory>", "x/b.hpp")
                @member("void c(std::span<int> s);", "x/b.hpp", "<span>") { t: T }
            enum E @tag("type") @member("x::Q q() const;", "x/q.hpp") { V(A) }
        """)["m.hpp"]
        # Each once, system headers with the standard ones, ours with the schema's own.
        self.assertIn("#include <vector>\n#include <memory>\n#include <span>\n\n#include <boost/", h)
        self.assertIn('#include "x/t.hpp"\n#include "x/b.hpp"\n#include "x/q.hpp"\n\n', h)
        self.assertEqual(h.count('"x/b.hpp"'), 1)
        self.assertIn("  std::shared_ptr<B> b() const;\n  void c(std::span<int> s);\n", h)
        self.refuses('record A @member() {}', "@member takes 1 or more argument(s)")
        for header in ("x y.hpp", "", "<memory", "<a>b"):
            with self.subTest(header=header):
                self.refuses(f'record A @member("void f();", "{header}") {{}}', "is not a header")

    def test_types_held_by_value_come_first(self) -> None:
        h = self.generate("record A { b: B, c: Vec<C> }\nrecord B { x: u32 }\nrecord C { a: Option<Box<A>> }")["m.hpp"]
        self.assertLess(h.index("struct B {"), h.index("struct A {"))
        self.assertLess(h.index("struct A {"), h.index("struct C {"))

    def test_types_held_in_a_vector_come_first_unless_they_reach_back(self) -> None:
        # clang instantiates the defaulted members of a holder where it stands, and those
        # need the elements of its vectors complete.
        h = self.generate("record T { segments: Vec<S> }\nrecord S { tokens: Vec<K>, up: Option<Box<T>> }\n"
                          "record K { x: u32 }\nrecord L { items: Vec<L> }")["m.hpp"]
        self.assertLess(h.index("struct K {"), h.index("struct S {"))
        self.assertLess(h.index("struct T {"), h.index("struct S {"))
        self.assertIn("struct L {", h)

    def test_a_variant_named_like_a_type_spells_the_type_in_full(self) -> None:
        h = self.generate("record Take { id: String }\nenum Scope @tag(\"kind\") { Take(Take) }")["m.hpp"]
        self.assertIn("    ::t::Take value;", h)


class BoxedEnums(SchemaTest):
    def test_the_header_declares_and_the_variants_header_defines(self) -> None:
        inner = self.write("inner.tvs", """
            namespace t
            include "m.tvs"
            record Inner { command: Option<Box<Command>> }
        """)
        path = self.write("m.tvs", """
            namespace t
            include "inner.tvs"
            record Command { kind: Kind }
            enum Kind @tag("kind") @boxed {
              Plain
              Later @undeclared
              Inner { inner: Inner }
            }
        """)
        model, named = load_model([path, inner])
        include_of = {path: "p/m.hpp", inner: "p/inner.hpp"}
        files = emit(model, named[0], "p", include_of)
        h, variants, cpp = files["m.hpp"], files["m_variants.hpp"], files["m.cpp"]
        # The header needs nothing of inner.tvs, which includes it back.
        self.assertNotIn('"p/inner.hpp"', h)
        self.assertIn("  struct Inner;\n", h)
        self.assertIn("tavmir_serde::TypeList<\n      Plain,\n      Later,\n      Inner>;", h)
        self.assertNotIn("std::variant<", h)
        self.assertIn('#include "p/inner.hpp"', variants)
        self.assertIn("struct Kind::Inner {\n  ::t::Inner inner;\n", variants)
        self.assertIn("static constexpr std::size_t boxed_index = 2;", variants)
        self.assertIn('#include "p/m_variants.hpp"', cpp)
        self.assertIn("tavmir_serde::boxed_ops<Kind::Later>()", cpp)
        self.assertIn('{.name = "Later", .kind = VariantKind::struct_, .undeclared = true}', cpp)
        debug = emit_debug.emit(model, named[0], "p", include_of)["m_debug.cpp"]
        self.assertIn('#include "p/m_variants.hpp"', debug)
        self.assertIn("switch (v.index())", debug)
        plain = emit(model, named[1], "p", include_of)["inner_variants.hpp"]
        self.assertIn('#include "p/inner.hpp"', plain)
        self.assertIn("declares no boxed enum", plain)

    def test_refusals(self) -> None:
        self.refuses("enum E @tag(\"kind\") @boxed { A, B }", "@boxed is for an internally tagged enum with data")
        self.refuses("enum E @external @boxed { A { x: u32 } }", "@boxed is for an internally tagged enum with data")
        self.refuses("enum E @external { A @undeclared }", "@undeclared is for a variant without a body")
        self.refuses("enum E @tag(\"kind\") { A { x: u32 } @undeclared }", "@undeclared is for a variant without a body")


class InitialValues(SchemaTest):
    def test_initializers(self) -> None:
        h = self.generate("""
            enum Quality @tag("kind") { Best, Balanced }
            enum Status @tag("kind") { Idle, Busy { since: f64 } }
            record R {
              size: f64 @initial(16)
              ratio: f32 @initial(0.5)
              width: i32 @initial(-1920)
              on: bool @initial(true)
              name: Option<String> @initial("you\\"tube")
              quality: Quality @initial(Balanced)
              status: Status @initial(Idle)
              plain: u8
            }
        """)["m.hpp"]
        self.assertIn("double size{16.0};", h)
        self.assertIn("float ratio{0.5f};", h)
        self.assertIn("std::int32_t width{-1920};", h)
        self.assertIn("bool on{true};", h)
        self.assertIn('std::optional<std::string> name{"you\\"tube"};', h)
        self.assertIn("Quality quality{Quality::Balanced};", h)
        self.assertIn("Status status{Status::Idle{}};", h)
        self.assertIn("std::uint8_t plain{};", h)

    def test_refusals(self) -> None:
        self.refuses("record R { n: u32 @initial(1.5) }", "is not a whole number", 1)
        self.refuses("record R { n: u32 @initial(-1) }", "is negative")
        self.refuses("record R { n: String @initial(3) }", "is not a string")
        self.refuses("record R { b: bool @initial(1) }", "is not true or false")
        self.refuses("enum E @tag(\"kind\") { A, B { x: u32 } }\nrecord R { e: E @initial(B) }", "names no unit variant")
        self.refuses("record R { v: Vec<u32> @initial(1) }", "is not supported")
        self.refuses("enum E @tag(\"kind\") { A { x: u32 @initial(1) } }", "@initial is for fields of records")


class DebugForms(SchemaTest):
    def test_declared_in_the_header_and_defined_apart(self) -> None:
        path = self.write("m.tvs", """
            namespace t
            record Empty {}
            record Id(String)
            record R { kind_: u32 @rename("kind"), delete: Option<bool> }
            enum Unit @string { A, B }
            enum Nothing @string {}
            enum Data @tag("type") { Plain, Named { x: u32 }, Boxed(R) }
        """)
        model, named = load_model([path])
        model.emitters = ["cpp", "debug"]
        emit_debug.prepare(model)
        h = emit(model, named[0], "p", {path: "p/m.hpp"})["m.hpp"]
        self.assertIn('#include "tavmir_serde/debug.hpp"', h)
        self.assertIn("TAVMIR_SERDE_DECLARE(t::R);\nTAVMIR_DEBUG_DECLARE(t::R);", h)
        cpp = emit_debug.emit(model, named[0], "p", {path: "p/m.hpp"})["m_debug.cpp"]
        self.assertIn('void tavmir_serde::Debug<t::Empty>::fmt(std::string& out, const t::Empty&) { out.append("Empty"); }', cpp)
        self.assertIn('debug::Tuple(out, "Id").field(v.value).finish();', cpp)
        # Schema names, not wire or C++ names.
        self.assertIn('.field("kind_", v.kind_)', cpp)
        self.assertIn('.field("delete", v.delete_)', cpp)
        self.assertIn('static constexpr std::string_view names[] = {"A", "B"};', cpp)
        # An enum without variants has no table to read past.
        self.assertIn('void tavmir_serde::Debug<t::Nothing>::fmt(std::string& out, const t::Nothing&) { out.append("Nothing"); }', cpp)
        self.assertIn('if (std::holds_alternative<E::Plain>(v.value)) {', cpp)
        self.assertIn('debug::Struct(out, "Named")\n        .field("x", x->x)', cpp)
        self.assertIn('debug::Tuple(out, "Boxed").field(x->value).finish();', cpp)

    def test_a_secret_field_shows_its_name_and_never_its_value(self) -> None:
        path = self.write("m.tvs", """
            namespace t
            record Login { user: String, token: String @secret }
            record Key { token: String @secret }
            enum C @tag("kind") @boxed { Open { url: String @secret }, Other { x: u32 } }
            enum D @tag("kind") { Link { url: String @secret } }
        """)
        model, named = load_model([path])
        model.emitters = ["cpp", "debug"]
        emit_debug.prepare(model)
        cpp = emit_debug.emit(model, named[0], "p", {path: "p/m.hpp"})["m_debug.cpp"]
        self.assertIn('.field("user", v.user)\n      .hidden("token")', cpp)
        self.assertNotIn("v.token", cpp)
        # Nothing of the value is read, so nothing names it.
        self.assertIn("void tavmir_serde::Debug<t::Key>::fmt(std::string& out, const t::Key&) {", cpp)
        self.assertIn('if (v.holds<E::Open>()) {\n        debug::Struct(out, "Open")\n            .hidden("url")', cpp)
        self.assertIn("x->x", cpp)
        self.assertIn('if (std::holds_alternative<E::Link>(v.value)) {\n    debug::Struct(out, "Link")\n        .hidden("url")', cpp)


STORE = """
    namespace t
    record RootScope {}
    record ItemScope { item_id: String }
    record PartScope { item_id: String, part_id: String }
    enum Scope @tag("kind") { Root(RootScope), Item(ItemScope), Part(PartScope) }
    entity Root scope(Root) {
      items: Map<String, Item> @keyed
      note: Option<String>
    }
    entity Item scope(Item) @persisted {
      id: String
      parts: Map<String, Part> @keyed @item("bit")
      order: Vec<u32> @ordered
      seen: bool @transient
    }
    entity Part scope(Part) { template: Option<String> }
"""


class Store(SchemaTest):
    def store(self, text: str, files: dict[str, str] | None = None) -> dict[str, str]:
        for name, body in (files or {}).items():
            self.write(name, body)
        path = self.write("m.tvs", text)
        model, named = load_model([path])
        model.emitters = ["cpp", "debug", "store"]
        emit_debug.prepare(model)
        emit_store.prepare(model)
        include_of = {f.path: f"p/{f.stem}.hpp" for f in model.files.values()}
        out = {}
        for f in named:
            out.update(emit(model, f, "p", include_of))
            out.update(emit_store.emit(model, f, "p", include_of))
        # The parts of a split source, read as one.
        for name in sorted(out, key=lambda n: (len(n), n)):
            if "_part" in name:
                out[name.split("_part")[0] + ".cpp"] += out.pop(name)
        return out

    def store_refuses(self, text: str, message: str) -> None:
        with self.assertRaises(SchemaError) as cm:
            self.store(text)
        self.assertIn(message, cm.exception.message)

    def test_patch_records_kinds_routers_and_builders(self) -> None:
        out = self.store(STORE)
        h, cpp, records = out["m_store.hpp"], out["m_store.cpp"], out["m.hpp"]
        self.assertIn("""struct ItemPatch {
  std::optional<std::string> id;
  std::optional<std::map<std::string, Part>> parts;
  std::map<std::string, Part> parts_minsert;
  std::vector<std::string> parts_mremove;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order_linsert;
  std::vector<std::uint32_t> order_lremove;
  std::vector<std::uint32_t> order_lappend;
  std::optional<std::vector<std::uint32_t>> order;
  std::optional<bool> seen;""", h)
        self.assertIn("std::optional<std::optional<std::string>> template_;", h)
        self.assertIn("using Variant = std::variant<Root, Item, Part>;", h)
        # Each kind's record on the heap: a patch is the size of its own kind.
        self.assertIn("struct Item {\n    tavmir_serde::Box<ItemPatch> value;", h)
        self.assertIn("enum class EntityKind : std::uint8_t {\n  Root,\n  Item,\n  Part,\n};", h)
        self.assertIn("void insert_bit(std::string id, Part record);", h)
        self.assertIn("void set_template(std::optional<std::string> value);", h)
        self.assertIn("PatchBuilder(const Root& current, RootScope ids = {});", h)
        self.assertIn("ItemPatch apply_patch(const ItemPatch& p);", records)
        self.assertIn("const std::string* part_id() const;", records)
        self.assertIn('TAVMIR_SERDE_DEFINE_RECORD(t::PartPatch, .name = "PartPatch", .patch = true, '
                      '.fields = {{.member = "template_", .rename = "template"}});', cpp)
        self.assertIn('.tag = "__patch_kind"', cpp)
        self.assertIn(".wire_names_of = &tavmir_serde::Serde<t::Scope>::enumeration);", cpp)
        self.assertIn("patch::check_list(order, order_keys);", cpp)
        self.assertIn("""    case EntityKind::Item:
    case EntityKind::Part:
      return patch::route_to_entry(items, patch.scope.item_id(), patch);""", cpp)
        self.assertIn("""    case EntityKind::Item: {
      const ItemPatch& p = *std::get<PatchKind::Item>(kind.value).value;
      return p.id.has_value() ||
             p.parts.has_value() ||""", cpp)
        self.assertNotIn("p.seen", cpp[cpp.index("touches_persisted_project"):])

    def test_patch_kinds_take_the_wire_names_of_the_scopes(self) -> None:
        out = self.store(STORE.replace("Part(PartScope)", 'Part(PartScope) @rename("Piece")'))
        self.assertIn('{.name = "Part", .rename = "Piece", .kind = VariantKind::newtype}', out["m.cpp"])
        kinds = out["m_store.cpp"]
        kinds = kinds[kinds.index("TAVMIR_SERDE_DEFINE_ENUM(t::PatchKind"):]
        self.assertIn('{.name = "Part", .kind = VariantKind::newtype}', kinds)
        self.assertNotIn(".rename", kinds[:kinds.index(";")])

    def test_the_store_part_goes_with_the_schema_that_includes_everything(self) -> None:
        files = {"scope.tvs": STORE.split("entity Root")[0],
                 "tree.tvs": 'namespace t\ninclude "scope.tvs"\nentity Root' + STORE.split("entity Root")[1]}
        for name, body in files.items():
            self.write(name, body)
        top = self.write("model.tvs", 'include "tree.tvs"\n')
        paths = [os.path.join(self.dir.name, n) for n in ("scope.tvs", "tree.tvs")] + [top]
        model, named = load_model(paths)
        model.emitters = ["cpp", "store"]
        emit_store.prepare(model)
        include_of = {f.path: f"p/{f.stem}.hpp" for f in model.files.values()}
        out = {n: t for f in named for n, t in emit_store.emit(model, f, "p", include_of).items()}
        self.assertIn("const std::string* Scope::item_id() const {", out["scope_store.cpp"])
        self.assertIn("struct ItemPatch {", out["tree_store.hpp"])
        self.assertNotIn("struct PatchKind {", out["tree_store.hpp"])
        self.assertIn("struct PatchKind {", out["model_store.hpp"])
        self.assertIn('#include "p/tree_store.hpp"', out["model_store.hpp"])
        self.assertIn('#include "p/model_store.hpp"', out["tree_store.cpp"])

    def test_refusals(self) -> None:
        base = STORE.split("entity Root")[0]
        self.store_refuses("entity A { x: u32 }", "needs the enum Scope")
        self.store_refuses(base + "entity Root scope(Nope) {}", "Scope has no variant Nope")
        self.store_refuses(base + "entity Root scope(Root) {}", "no entity names Scope::Item")
        self.store_refuses(STORE.replace('parts: Map<String, Part> @keyed @item("bit")', "parts: Option<Part>"),
                           "held by a field of its type or in a @keyed map")
        self.store_refuses(STORE.replace("note: Option<String>", "spare: Part"), "already held by")
        self.store_refuses(STORE.replace("@persisted ", ""), "@transient is for fields of a @persisted entity")
        self.store_refuses(STORE.replace("order: Vec<u32> @ordered", "order: Vec<u32> @ordered @item(\"o\")"),
                           "@item is for @keyed fields")
        self.store_refuses(STORE.replace('parts: Map<String, Part> @keyed @item("bit")', "stock: Map<String, Part> @keyed"),
                           "does not end in 's'")
        self.store_refuses(STORE.replace("note: Option<String>", "inverse: u32"), "'inverse' is a name")
        self.store_refuses(STORE.replace("record PartScope { item_id: String, part_id: String }",
                                         "record PartScope { part_id: String }"), "PartScope lacks item_id")
        self.store_refuses(STORE.replace("items: Map<String, Item> @keyed", "items: Map<String, u32> @keyed"),
                           "the entities form no single tree")

    def test_cli_writes_the_files_of_every_emitter(self) -> None:
        path = self.write("m.tvs", STORE)
        out = os.path.join(self.dir.name, "out")
        args = ["--out-dir", out, "--prefix", "p", "--emit", "cpp", "--emit", "debug", "--emit", "store", path]
        self.assertEqual(modelgen.main(args), 0)
        self.assertEqual(sorted(os.listdir(out)),
                         ["m.cpp", "m.hpp", "m_debug.cpp", "m_store.cpp", "m_store.hpp", "m_store_part2.cpp", "m_variants.hpp"])

    def test_cli_lists_its_outputs_and_writes_no_empty_source(self) -> None:
        # A schema with nothing to define gets headers but no source: no empty translation
        # units. --list-outputs names exactly what a run writes, and writes nothing.
        path = self.write("e.tvs", 'namespace t\nextern Thing "t/thing.hpp"\n')
        out = os.path.join(self.dir.name, "out-empty")
        args = ["--out-dir", out, "--prefix", "p", "--emit", "cpp", "--emit", "debug", path]
        listed = io.StringIO()
        with contextlib.redirect_stdout(listed):
            self.assertEqual(modelgen.main(["--list-outputs"] + args), 0)
        self.assertFalse(os.path.exists(out))
        outputs = [line.split(" ", 1)[1] for line in listed.getvalue().splitlines() if line.startswith("output ")]
        self.assertEqual(outputs, [os.path.join(out, "e.hpp"), os.path.join(out, "e_variants.hpp")])
        self.assertIn(f"input {path}", listed.getvalue().splitlines())
        self.assertEqual(modelgen.main(args), 0)
        self.assertEqual(sorted(os.listdir(out)), ["e.hpp", "e_variants.hpp"])

    def test_schema_comments_document_the_generated_types(self) -> None:
        text = textwrap.dedent("""\
            # The file's own comment, apart from the first declaration: documents nothing.

            namespace t

            # A take of a scene.
            # Second line.
            record Take {
              # When it started.
              started_at: f64
              ended_at: Option<f64>   # none while recording
              name: String @doc("Shown in the list.")
            }
            record Pair { a: u32, b: u32 }   # two numbers
            enum Mode @string {
              Fast,   # the quick one
              Slow
            }
            """)
        model, named = load_model([self.write("c.tvs", text)])
        h = emit(model, named[0], "p", {named[0].path: "p/c.hpp"})["c.hpp"]
        self.assertIn("// A take of a scene.\n// Second line.\nstruct Take {", h)
        self.assertIn("  // When it started.\n  double started_at", h)
        self.assertIn("  // none while recording\n  std::optional<double> ended_at", h)
        self.assertIn("  // Shown in the list.\n  std::string name", h)
        self.assertIn("// two numbers\nstruct Pair {", h)
        self.assertIn("  // the quick one\n", h)
        self.assertNotIn("documents nothing", h)
        self.assertEqual(h.count("two numbers"), 1)

    def test_large_sources_are_split_into_parts(self) -> None:
        records = "".join(f"record R{i} {{ v: u32 }}\n" for i in range(70))
        model, named = load_model([self.write("big.tvs", "namespace t\n" + records)])
        files = emit(model, named[0], "p", {named[0].path: "p/big.hpp"})
        self.assertEqual(sorted(n for n in files if n.endswith(".cpp")),
                         ["big.cpp", "big_part2.cpp", "big_part3.cpp"])
        self.assertIn("TAVMIR_SERDE_DEFINE_RECORD(t::R69,", files["big_part3.cpp"])
        self.assertIn('#include "p/big.hpp"', files["big_part3.cpp"])


INTERFACE = """
extern Token "t/token.hpp" @cpp("t::Token")
record Sample { n: u32 }
enum Mode @string { Fast, Slow }
# The toy actor.
interface ToyActor @request("ToyRequest") {
  Authorize { token: String @secret }   # signs in
  Ping
  Put { key: String, mode: Mode @initial(Slow), token: Token @unlogged }
  Sample(Sample)
  Lookup { key: String } -> Option<String> @unanswered("warm")
  Register { id: String } @offer @method("register_id")
}
"""

SERVICE = """
record Args {}
enum Main @external { Go }
enum Out @external { Done }
# The toy service.
service Toy "toy" {
  args: Args
  main_message: Main
  service_message: Out
  max_length: 8 MiB
  max_values: 65536
  body: "t::services::toy::run"
  body_header: "t/toy.hpp"
}
"""

TASK = """
record CountArgs { path: Path }
record CountResult { n: u64 }
enum CountUpdate @external {}
task CountTask "count" {
  args: CountArgs, result: CountResult, update: CountUpdate
  max_concurrency: 2
  poisonous: false
  cache_results: media(path)
  affinity: kind_and_path(path)
  affinity_header: "t/rules.hpp"
  flags: (1, 1)
}
task PlainTask "plain" {
  args: CountArgs, result: CountResult, update: CountUpdate
  max_concurrency: 4
  poisonous: true
  cache_results: false
  affinity: kind_only
  affinity_header: "t/plain_rules.hpp"
}
"""

EFFECTS = """
enum Command @tag("kind") @boxed {
  Open @rename("request.open") @effect(task, files) @check(project_id, "open command") @usage("opened") { path: String }
  Show @rename("request.show") @effect(now, window)
  Close @rename("close") @effect(after_store, files)
  Note @rename("note") @scope(scene_scope) @sender(program)
}
"""


class Programs(SchemaTest):
    """Interfaces, services, task kinds and effects: their own emitters."""

    def program(self, text: str, module) -> dict[str, str]:
        path = self.write("m.tvs", "namespace t\n" + text)
        model, named = load_model([path])
        model.emitters = ["cpp", "debug", module.__name__.split(".")[-1]]
        emit_debug.prepare(model)
        return module.emit(model, named[0], "p", {path: "p/m.hpp"})

    def program_refuses(self, text: str, module, message: str, line: int | None = None) -> None:
        with self.assertRaises(SchemaError) as cm:
            self.program(text, module)
        self.assertIn(message, cm.exception.message)
        if line is not None:
            self.assertEqual(cm.exception.loc.line, line + 1)  # +1: the namespace line

    def test_an_interface_gives_requests_a_handle_and_a_dispatcher(self) -> None:
        out = self.program(INTERFACE, emit_iface)
        h, cpp = out["m_interface.hpp"], out["m_interface.cpp"]
        self.assertIn('#include "p/m.hpp"', h)
        self.assertIn("// The toy actor.\nstruct ToyRequest {\n  // signs in\n  struct Authorize {", h)
        self.assertIn("    Mode mode{Mode::Slow};\n    t::Token token{};", h)
        self.assertIn("    std::optional<tavmir_async::oneshot::Sender<std::optional<std::string>>> reply;", h)
        self.assertIn("using Variant = std::variant<Authorize, Ping, Put, Sample, Lookup, Register>;", h)
        self.assertIn("class ToyActorHandle {", h)
        self.assertIn("tavmir_async::Task<void> authorize(std::string token) const;", h)
        self.assertIn("tavmir_async::Task<std::optional<std::string>> lookup(std::string key) const;", h)
        self.assertIn("tavmir_async::Task<void> warm(std::string key) const;", h)
        self.assertIn("tavmir_async::mpsc::Offer register_id(std::string id) const;", h)
        self.assertIn("co_await actor.lookup(std::move(r.key), std::move(r.reply));", h)
        self.assertIn("co_await actor.sample(std::move(r));", h)
        self.assertIn("TAVMIR_DEBUG_DECLARE(t::ToyRequest);", h)
        self.assertIn('return send(ToyRequest{ToyRequest::Lookup{std::move(key), std::nullopt}});', cpp)
        self.assertIn('ToyRequest request_{ToyRequest::Lookup{std::move(key), std::move(reply_)}};', cpp)
        self.assertIn('debug::Struct(out, "Authorize")\n            .hidden("token")', cpp)
        self.assertIn('.field("mode", x.mode)\n            .finish();', cpp)
        self.assertNotIn('"token", x.token', cpp)
        self.assertEqual(self.program("record A { x: u32 }", emit_iface), {})

    def test_a_stoppable_interface_with_failures_held_values_and_events(self) -> None:
        text = (
            "record S { n: u32 }\n"
            "events Kept { Stored { id: String }, Gone }\n"
            "interface K @stoppable @closed(\"Failed: \") @holds(\"std::shared_ptr<int>\", \"shelf\", \"<memory>\")\n"
            "    @member(\"int shelved() const;\", \"x/shelf.hpp\")\n"
            "    @member(\"using Events = tavmir_async::broadcast::Sender<Kept>;\", \"tavmir_async/broadcast.hpp\") {\n"
            "  Fetch { id: String } -> S @fallible\n"
            "  Forget -> () @fallible @closed(\"\")\n"
            "  Touch -> () @no_answer(\"No answer\")\n"
            "  Hold @offer(\"Failed to hold\")\n"
            "  Drop @offer @closed(\"Dropped: \")\n"
            "}\n")
        out = self.program(text, emit_iface)
        h, cpp = out["m_interface.hpp"], out["m_interface.cpp"]
        self.assertIn("struct Kept {\n  struct Stored {\n    std::string id{};\n  };\n  struct Gone {};", h)
        self.assertIn("std::string event_name(const Kept& event);", h)
        self.assertIn("  using Request = KRequest;\n  int shelved() const;\n", h)
        # What the member and held texts name is included: a handle's header compiles alone.
        self.assertIn("#include <memory>\n#include <optional>\n", h)
        self.assertIn('#include "tavmir_async/broadcast.hpp"\n#include "tavmir_async/cancel.hpp"\n', h)
        self.assertIn('#include "x/shelf.hpp"\n', h)
        self.assertIn("  using Events = tavmir_async::broadcast::Sender<Kept>;\n", h)
        self.assertIn("  KHandle(tavmir_async::mpsc::Sender<KRequest> sender, std::shared_ptr<int> shelf, "
                      "tavmir_async::StopPair stop, std::shared_ptr<const void> life = nullptr)\n"
                      "      : sender_(std::move(sender)), shelf_(std::move(shelf)), stop_(std::move(stop)), "
                      "life_(std::move(life)) {}", h)
        self.assertIn("  const std::shared_ptr<int>& shelf() const { return shelf_; }", h)
        self.assertIn("tavmir_async::oneshot::Sender<std::variant<S, tavmir::Error>> reply;", h)
        self.assertIn("tavmir_async::oneshot::Sender<std::optional<tavmir::Error>> reply;", h)
        self.assertIn("void hold() const;", h)
        self.assertIn("void drop() const;", h)
        self.assertIn("tavmir_async::Task<void> shutdown() const;", h)
        self.assertIn('if (closed_) throw tavmir::Error("Failed: channel closed");', cpp)
        self.assertIn('if (closed_) throw tavmir::Error("channel closed");', cpp)
        self.assertIn('if (!outcome_) throw tavmir::Error("No answer");', cpp)
        self.assertIn('throw tavmir_async::mpsc::refused("Failed to hold", outcome_);', cpp)
        self.assertIn('if (outcome_ == tavmir_async::mpsc::Offer::Closed) {\n    throw tavmir::Error("Dropped: channel closed");', cpp)

    def test_interface_refusals(self) -> None:
        refuses = lambda text, message, line=None: self.program_refuses(text, emit_iface, message, line)  # noqa: E731
        refuses("interface I {}", "interface I has no requests", 1)
        refuses("interface I {\n  A\n  A\n}", "request 'A' given twice in I", 3)
        refuses("interface I { Value(u32) }", "holds a declared record, enum or extern")
        refuses("interface I { Send }", "the handle's method 'send' is taken")
        refuses("interface I { A { x: u32 } -> u32 @offer }", "@offer is for a request without a reply")
        refuses("interface I { A @unanswered(\"b\") }", "@unanswered is for a request with a reply")
        refuses("interface I { A { reply: u32 } -> u32 }", "the field 'reply' of a request with a reply")
        refuses("interface I { GetA, Get_a @method(\"get_a\") }", "the method 'get_a' is also the one of 'GetA'")
        refuses("interface I { A { x: Nope } }", "unknown type 'Nope'")
        refuses("record R {}\ninterface I { A(R), B(R) }", "'R' is already the request 'A'")
        refuses("interface I { A { x: u32 @keyed } }", "@keyed is not an attribute of a request field")
        refuses("interface R {}\nrecord R {}", "'R' is already declared")
        refuses("interface I { A }\nrecord B { i: I }", "'I' is not a type")
        refuses("interface I @stoppable { Shutdown }", "the handle's method 'shutdown' is taken")
        refuses("interface I { A @fallible }", "@fallible is for a request with a reply")
        refuses("interface I { A @offer(\"x\") @closed(\"y\") }", "an @offer with a text says the closed queue's text")
        refuses("interface I @holds(\"int\", \"sender\") { A }", "the handle's member 'sender' is taken")
        refuses("interface I @holds(\"int\", \"a\") { A }", "the handle's method 'a' is taken")
        refuses("events E { A -> u32 }", "an event has no reply")
        refuses("events E { A } @holds(\"int\", \"x\")", "@holds is not an attribute of a events")
        refuses("interface I @holds(\"int\") { A }", "@holds takes 2 or more argument(s)")
        refuses("interface I @holds(\"int\", \"x\", \"a<b.hpp\") { A }", "@holds: \"a<b.hpp\" is not a header")

    def test_a_service_gives_its_kind_its_handle_and_its_hosts_row(self) -> None:
        out = self.program(SERVICE, emit_service)
        h, cpp = out["m_services.hpp"], out["m_services.cpp"]
        host = self.program(SERVICE, emit_host)["m_host.hpp"]
        self.assertIn("// The toy service.\nstruct Toy {\n  static constexpr std::string_view kName = \"toy\";", h)
        self.assertIn("  using Args = ::t::Args;\n  using MainMessage = ::t::Main;\n  using ServiceMessage = ::t::Out;", h)
        self.assertIn("kFrameLimits{std::size_t{8} << 20, std::size_t{64} << 10};", h)
        self.assertIn("using ToyHandle = ::tavmir::service::handle::ServiceHandle<Toy>;", h)
        self.assertIn("extern template class ::tavmir::service::handle::ServiceHandle<::t::Toy>;", h)
        self.assertIn("template class ::tavmir::service::handle::ServiceHandle<::t::Toy>;", cpp)
        self.assertIn('#include "p/m_services.hpp"', cpp)
        self.assertIn('#include "t/toy.hpp"', host)
        self.assertIn('#include "p/m_services.hpp"', host)
        self.assertIn('{"toy", typed_service<::t::Args, ::t::Main>(', host)
        self.assertIn("return ::t::services::toy::run(std::move(hand_over));", host)

    def test_the_hosts_table_comes_from_a_call_of_its_own(self) -> None:
        # The host's library runs the generator over the schema of the kinds' library: the
        # table includes the kinds where that call put them, and nothing else is written.
        path = self.write("m.tvs", "namespace t\n" + SERVICE)
        out = os.path.join(self.dir.name, "host")
        args = ["--out-dir", out, "--prefix", "h", "--emit", "host", "--known", f"{path}=k/m.hpp", path]
        self.assertEqual(modelgen.main(args), 0)
        self.assertEqual(os.listdir(out), ["m_host.hpp"])
        with open(os.path.join(out, "m_host.hpp"), encoding="utf-8") as fh:
            self.assertIn('#include "k/m_services.hpp"', fh.read())

    def test_service_refusals(self) -> None:
        refuses = lambda text, message, line=None: self.program_refuses(text, emit_service, message, line)  # noqa: E731
        base = SERVICE
        refuses(base.replace("  max_values: 65536\n", ""), "service Toy needs 'max_values'", 6)
        refuses(base.replace("max_values: 65536", "max_values: 64 KB"), "unexpected 'KB' after the value of 'max_values'", 11)
        refuses(base.replace("max_length: 8 MiB", "max_length: \"big\""), "'max_length' is a whole number", 10)
        refuses(base.replace("args: Args", "args: Nope"), "unknown type 'Nope'", 7)
        refuses(base.replace("args: Args", "args: u32"), "'args' is a declared record, enum or extern")
        refuses(base.replace("  body: ", "  colour: \"red\"\n  body: "), "'colour' is not a setting of a service")
        refuses(base.replace('body: "t::services::toy::run"', 'body: "t::run()"'), "'body' names a function")
        twin = "# Another.\nservice Toy2" + base.split("service Toy")[1]
        refuses(base + twin, "the service \"toy\" is also declared")

    def test_task_kinds_give_their_structs_payloads_and_table(self) -> None:
        out = self.program(TASK, emit_tasks)
        h, cpp, table = out["m_tasks.hpp"], out["m_tasks.cpp"], out["m_task_table.hpp"]
        self.assertIn('  static constexpr std::string_view kName = "count";\n'
                      '  static constexpr std::string_view kTypePath = "t::CountTask";', h)
        self.assertIn("  static constexpr std::size_t kMaxConcurrency = 2;\n  static constexpr bool kPoisonous = false;\n"
                      "  static constexpr bool kCacheResults = true;", h)
        self.assertIn("cached_media(const Args& args) { return args.path; }", h)
        self.assertEqual(h.count("cached_media"), 1)  # only the cached kind
        self.assertIn("static tavmir_async::Task<Result> execute(", h)
        self.assertIn("void register_payloads();", h)
        self.assertIn("payload_type<tavmir_task::TaskArgs, ::t::CountArgs>", cpp)
        self.assertEqual(cpp.count("payload_type<"), 6)
        self.assertIn("tavmir_task::kind_entry<::t::CountTask>({1, 1}),\n      tavmir_task::kind_entry<::t::PlainTask>(),", table)
        self.assertIn("t::CountTask::affinity(const Args& args) { return kind_and_path_affinity(kName, args.path); }", table)
        self.assertIn("t::PlainTask::affinity(const Args&) { return kind_only_affinity(kName); }", table)
        # The rules' headers, each once: the table compiles alone.
        self.assertIn('#include "p/m_tasks.hpp"\n#include "t/plain_rules.hpp"\n#include "t/rules.hpp"\n\n', table)

    def test_task_refusals(self) -> None:
        refuses = lambda text, message, line=None: self.program_refuses(text, emit_tasks, message, line)  # noqa: E731
        base = TASK.split("task PlainTask")[0]
        refuses(base.replace("poisonous: false", "poisonous: maybe"), "'poisonous' is true or false", 8)
        refuses(base.replace("cache_results: media(path)", "cache_results: true"), "'cache_results' is false or media(")
        refuses(base.replace("max_concurrency: 2\n", ""), "task kind CountTask needs 'max_concurrency'")
        refuses(base.replace('  affinity_header: "t/rules.hpp"\n', ""), "task kind CountTask needs 'affinity_header'")
        refuses(base.replace('affinity_header: "t/rules.hpp"', "affinity_header: rules"), "'affinity_header' is a string")
        refuses(base.replace("flags: (1, 1)", "flags: 1"), "'flags' is two numbers")
        refuses(base.replace("affinity: kind_and_path(path)", "affinity: \"x\""), "'affinity' is a rule")
        second = "task CountTask2" + base.split("task CountTask")[1]
        refuses(base + second, "the task kind \"count\" is also declared")

    def test_effects_give_a_table_and_typed_visitors(self) -> None:
        out = self.program(EFFECTS, emit_effects)
        h, cpp = out["m_effects.hpp"], out["m_effects.cpp"]
        self.assertIn('#include "p/m_variants.hpp"', h)
        self.assertIn("enum class EffectCheck : std::uint8_t { None, ProjectId };", h)
        self.assertIn("bool visit_effect_before_store(const Command& kind, Visitor&& visitor) {", h)
        self.assertIn("    case 0:\n      visitor.files(*kind.get_if<Command::Open>());\n      return true;\n"
                      "    case 1:\n      visitor.window(*kind.get_if<Command::Show>());", h)
        after = h[h.index("visit_effect_after_store"):]
        self.assertIn("    case 2:\n      visitor.files(*kind.get_if<Command::Close>());", after)
        self.assertNotIn("case 0", after)
        self.assertIn('{.wire = "request.open", .step = EffectStep::Task, .target = "files", '
                      '.check = EffectCheck::ProjectId, .what = "open command", .usage = "opened"},', cpp)
        self.assertIn('{.wire = "note", .program = true},', cpp)
        self.assertIn('{.wire = "close", .step = EffectStep::AfterStore, .target = "files"},', cpp)
        self.assertIn("std::span<const CommandEffect> command_effects() { return kCommandEffects; }", cpp)

    def test_effect_refusals(self) -> None:
        refuses = lambda text, message, line=None: self.program_refuses(text, emit_effects, message, line)  # noqa: E731
        refuses(EFFECTS.replace("@effect(now, window)", "@effect(later, window)"), "unknown effect step 'later'", 4)
        refuses(EFFECTS.replace("@effect(now, window)", '@effect(now, "a b")'), "an effect's target is a name")
        refuses(EFFECTS.replace("Note @rename(\"note\")", "Note @rename(\"note\") @check(project_id, \"x\")"),
                "@check needs an @effect")
        refuses('enum E @external { A @effect(task, x) }', "@effect is for the variants of a boxed enum")


RESOURCES = """
# The toy scheme.
files Site "app" { html: "text/html", js: "application/javascript" }
# The toy service's.
resources ToyResource {
  # A picture.
  Picture "picture" {
    project_id: String
    at: Option<String>   # where
  } -> "image/png"
  List "list" -> "application/json"
}
"""


class Resources(SchemaTest):
    def resources(self, text: str) -> dict[str, str]:
        path = self.write("m.tvs", "namespace t\n" + text)
        model, named = load_model([path])
        return emit_resource.emit(model, named[0], "p", {path: "p/m.hpp"})

    def test_structs_tag_lookups_and_file_types(self) -> None:
        out = self.resources(RESOURCES)
        h, cpp = out["m_resources.hpp"], out["m_resources.cpp"]
        self.assertIn('#include "tavmir_window/resource.hpp"', h)
        self.assertIn('// "picture/<project_id>[/<at>]", answered as image/png.\nstruct Picture {\n'
                      '  static constexpr std::string_view kTag = "picture";\n'
                      '  static constexpr std::string_view kContentType = "image/png";\n'
                      '  std::string project_id;\n  // where\n  std::optional<std::string> at;\n', h)
        self.assertIn("enum class ToyResource { Picture, List };\n", h)
        self.assertIn("std::optional<ToyResource> toy_resource(std::string_view tag);", h)
        self.assertIn('static constexpr std::string_view kMode = "app";', h)
        self.assertIn('{"html", "text/html"},\n      {"js", "application/javascript"},', h)
        # A missing parameter: the first one missing named, in the service's own words.
        self.assertIn("  if (request.params.empty()) throw ::tavmir_window::resource::ResourceError::bad_request("
                      "\"Missing 'project_id' parameter\");\n  out.project_id = request.params[0];\n"
                      "  if (request.params.size() > 1) out.at = request.params[1];\n", cpp)
        self.assertIn("  if (tag == Picture::kTag) return ToyResource::Picture;\n"
                      "  if (tag == List::kTag) return ToyResource::List;\n  return std::nullopt;", cpp)
        self.assertEqual(self.resources("record A {}"), {})

    def test_refusals(self) -> None:
        def refuses(text: str, message: str, line: int | None = None) -> None:
            with self.assertRaises(SchemaError) as cm:
                self.resources(text)
            self.assertIn(message, cm.exception.message)
            if line is not None:
                self.assertEqual(cm.exception.loc.line, line + 1)  # +1: the namespace line
        refuses(RESOURCES.replace('"list"', '"picture"'), 'the tag "picture" is also the one of Picture at', 11)
        refuses(RESOURCES.replace("project_id: String", "project_id: u32"), "a path parameter is a String", 8)
        refuses(RESOURCES.replace("at: Option<String>   # where", "at: Option<String>\n    z: String"),
                "'z' follows an optional parameter", 10)
        refuses(RESOURCES.replace('-> "image/png"', ""), "expected '->'")
        refuses(RESOURCES.replace('"picture" {', '"a/b" {'), "a tag is one piece of the path")
        refuses(RESOURCES.replace('List "list"', 'List "list" @offer'), "@offer is not an attribute of a resource")
        refuses(RESOURCES.replace('html: "text/html"', "html: 3"), "'html' takes a content type in quotes")
        refuses(RESOURCES + "record Picture {}", "'Picture' is already declared")
        refuses("resources R {}", "resources R has none")


PROTOCOL_ROOT = """
# The toy protocol's parts.
include "m.tvs"
include "s.tvs"
"""

PROTOCOL_SCHEMA = """
# Toy messages: what the toy page posts. More about them.
#
# A second paragraph, not shown.

namespace t

# ---------------------------------------------------------------- envelopes

# One message, with a `Item` inside.
record Envelope {
  kind: Command
  scope: Option<Scope>
  tags: Vec<String>     # the | tags
  sizes: Map<String, (u32, f64)>
}
""" + EFFECTS + STORE.replace("    namespace t\n", "")


class Protocol(SchemaTest):
    def protocol(self, preface: str | None = "# Toy\n\nIts preface.\n\n## Example\n") -> str:
        self.write("m.tvs", PROTOCOL_SCHEMA)
        self.write("s.tvs", "# The scheme: what a page loads.\nnamespace t\n" + RESOURCES)
        root = self.write("r.tvs", PROTOCOL_ROOT)
        if preface is not None:
            self.write("r.preface.md", preface)
        model, named = load_model([root])
        emit_protocol.prepare(model)
        self.assertEqual(model.inputs, [os.path.join(self.dir.name, "r.preface.md")])
        return emit_protocol.emit(model, named[0], "", {})["r.md"]

    def test_the_reference_of_a_fixture(self) -> None:
        text = self.protocol()
        self.assertTrue(text.startswith("# Toy\n\nIts preface.\n\n## Example\n"))
        # A section per file, in the root's order, titled by its opening comment.
        self.assertIn("- [Toy messages](#toy-messages)\n- [The scheme](#the-scheme)\n", text)
        self.assertIn("## Toy messages\n\nToy messages: what the toy page posts. More about them. ([m.tvs](m.tvs))\n", text)
        self.assertNotIn("second paragraph", text)
        self.assertIn("**envelopes**\n\n### Envelope\n\nOne message, with a [`Item`](#item) inside.\n", text)
        # Wire names and types in words, linked to their headings; cells escaped.
        self.assertIn("| `kind` | [Command](#command) |  |\n| `scope` | optional [Scope](#scope) |  |\n"
                      "| `tags` | list of string | the \\| tags |\n| `sizes` | map of [u32, f64] |  |\n", text)
        # The commands: tag, payload, effect.
        self.assertIn("4 commands, tagged by `\"kind\"`", text)
        self.assertIn("| `request.open` | `path`: string |  | `task`, files; needs a scope with a project id; "
                      "counts as the usage event `\"opened\"` |\n| `request.show` |  |  | `now`, window |\n", text)
        self.assertIn("| `note` |  | the scope `Scene`; *program* |  |\n", text)
        self.assertNotIn("(#where-a-refusal-shows)", text)  # the fixture's preface has no such section
        # Entities with their patch keys; the derived patch kinds beside the scopes.
        self.assertIn("A store entity, addressed by the scope `\"Item\"` ([ItemScope](#itemscope)); its patch is "
                      "[PatchKind](#patchkind) `\"Item\"`. Saved with its project", text)
        self.assertIn("| `seen` | bool | *transient* |", text)
        self.assertIn("Patch keys, in this order: `id`, `parts`, `parts_minsert`, `parts_mremove`, `order_linsert`, "
                      "`order_lremove`, `order_lappend`, `order`, `seen`.", text)
        self.assertIn("| `\"Root\"` | none ([RootScope](#rootscope)) |  |\n"
                      "| `\"Item\"` | `item_id`: string<br>(those of [ItemScope](#itemscope)) |  |\n", text)
        self.assertIn("### PatchKind\n\nA patch record of one entity kind, tagged by `\"__patch_kind\"`", text)
        self.assertIn("| `kind` | [PatchKind](#patchkind) |\n| `scope` | [Scope](#scope) |\n", text)
        # The scheme's resources.
        self.assertIn("| `tavmir://resource/picture/<project_id>[/<at>]` | `image/png` | A picture.<br>`at`: where |", text)
        self.assertIn("Requests: `tavmir://app/<path>`.\n\nThe toy scheme.\n\n| extension | content type |\n"
                      "|---|---|\n| `.html` | `text/html` |", text)
        # Every link names a heading; the same schemas give the same text.
        import re
        headings = {emit_protocol.slug(h) for h in re.findall(r"^#+ (.*)$", text, re.M)}
        for anchor in re.findall(r"\]\(#([^)]*)\)", text):
            self.assertIn(anchor, headings)
        self.assertEqual(self.protocol(), text)

    def test_scopes_and_senders_of_commands(self) -> None:
        text = self.protocol(preface="# Toy\n\n## Where a refusal shows\n")
        self.assertIn("as [where a refusal shows](#where-a-refusal-shows) says", text)
        for attr, message in (("@scope(galaxy)", "unknown scope 'galaxy'"), ("@sender(page)", "@sender(program)")):
            with self.subTest(attr):
                self.write("m.tvs", PROTOCOL_SCHEMA.replace("@scope(scene_scope) @sender(program)", attr))
                with self.assertRaises(SchemaError) as cm:
                    model, named = load_model([os.path.join(self.dir.name, "r.tvs")])
                    emit_protocol.emit(model, named[0], "", {})
                self.assertIn(message, cm.exception.message)

    def test_a_missing_preface_or_a_link_to_no_heading_names_the_preface(self) -> None:
        with self.assertRaises(SchemaError) as cm:
            self.protocol(preface=None)
        self.assertIn("r.preface.md: the reference's preface cannot be read", str(cm.exception))
        self.assertIn("[Envelope](#envelope)", self.protocol(preface="# Toy\n\nSee [Envelope](#envelope).\n"))
        with self.assertRaises(SchemaError) as cm:
            self.protocol(preface="# Toy\n\nSee [Envelope](#envelopes).\n")
        self.assertIn("r.preface.md: the link to #envelopes names no heading", str(cm.exception))

    def test_cli_writes_it_from_schemas_of_any_call_and_lists_the_preface(self) -> None:
        self.protocol()
        root = os.path.join(self.dir.name, "r.tvs")
        out = os.path.join(self.dir.name, "out")
        listing = io.StringIO()
        with contextlib.redirect_stdout(listing):
            self.assertEqual(modelgen.main(["--out-dir", out, "--emit", "protocol", "--list-outputs", root]), 0)
        self.assertIn(f"output {os.path.join(out, 'r.md')}", listing.getvalue())
        self.assertIn(f"input {os.path.join(self.dir.name, 'r.preface.md')}", listing.getvalue())
        self.assertEqual(modelgen.main(["--out-dir", out, "--emit", "protocol", root]), 0)
        with open(os.path.join(out, "r.md"), encoding="utf-8") as fh:
            self.assertIn("### Envelope", fh.read())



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
