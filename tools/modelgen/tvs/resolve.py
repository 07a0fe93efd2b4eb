"""Loads schema files with their includes, resolves names and checks the rules that the
serialization core relies on. Fills the wire names, C++ names and tagging of the model."""

from __future__ import annotations

import os

from .ast import Attr, Decl, Enum, Extern, Field, Model, Record, SchemaError, SchemaFile, TypeRef, Variant
from .parser import parse_file

BUILTIN_LEAVES = {
    "bool", "u8", "u16", "u32", "u64", "usize", "i8", "i16", "i32", "i64", "f32", "f64",
    "String", "Path", "Json",
}
BUILTIN_GENERIC = {"Option": 1, "Vec": 1, "Map": 2, "Box": 1}

RENAME_RULES = {
    "lowercase", "UPPERCASE", "PascalCase", "camelCase", "snake_case", "SCREAMING_SNAKE_CASE",
    "kebab-case", "SCREAMING-KEBAB-CASE",
}

# Attributes each kind of declaration accepts, with their argument counts.
# `@member("declaration")` may be given more than once: one member declaration each.
ATTRS = {
    "record": {"rename_all": 1, "doc": 1, "patch": 0, "member": 1, "tag": 1},
    "entity": {"rename_all": 1, "doc": 1, "patch": 0, "persisted": 0, "member": 1},
    "enum": {"rename_all": 1, "doc": 1, "tag": 1, "external": 0, "string": 0, "member": 1, "boxed": 0},
    "extern": {"cpp": 1, "doc": 1},
    "field": {"rename": 1, "doc": 1, "keyed": 0, "ordered": 0, "default": 0, "initial": 1,
              "item": 1, "transient": 0, "secret": 0},
    "variant": {"rename": 1, "doc": 1, "undeclared": 0},
}

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const",
    "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return",
    "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int",
    "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or",
    "or_eq", "private", "protected", "public", "register", "reinterpret_cast", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
}


def _upper_first(s: str) -> str:
    return s[:1].upper() + s[1:]


def _snake_from_pascal(s: str) -> str:
    out = []
    for i, c in enumerate(s):
        if i > 0 and c.isupper():
            out.append("_")
        out.append(c.lower())
    return "".join(out)


def rename_field(name: str, rule: str | None) -> str:
    if rule in (None, "lowercase", "snake_case"):
        return name
    if rule in ("UPPERCASE", "SCREAMING_SNAKE_CASE"):
        return name.upper()
    if rule == "PascalCase":
        return "".join(_upper_first(p) for p in name.split("_"))
    if rule == "camelCase":
        p = "".join(_upper_first(p) for p in name.split("_"))
        return p[:1].lower() + p[1:]
    if rule == "kebab-case":
        return name.replace("_", "-")
    if rule == "SCREAMING-KEBAB-CASE":
        return name.replace("_", "-").upper()
    raise AssertionError(rule)


def rename_variant(name: str, rule: str | None) -> str:
    if rule in (None, "PascalCase"):
        return name
    if rule == "lowercase":
        return name.lower()
    if rule == "UPPERCASE":
        return name.upper()
    if rule == "camelCase":
        return name[:1].lower() + name[1:]
    if rule == "snake_case":
        return _snake_from_pascal(name)
    if rule == "SCREAMING_SNAKE_CASE":
        return _snake_from_pascal(name).upper()
    if rule == "kebab-case":
        return _snake_from_pascal(name).replace("_", "-")
    if rule == "SCREAMING-KEBAB-CASE":
        return _snake_from_pascal(name).replace("_", "-").upper()
    raise AssertionError(rule)


def _check_attrs(attrs: list[Attr], kind: str) -> None:
    allowed = ATTRS[kind]
    seen = set()
    for a in attrs:
        if a.name not in allowed:
            raise SchemaError(a.loc, f"@{a.name} is not an attribute of a {kind}")
        if len(a.args) != allowed[a.name]:
            raise SchemaError(a.loc, f"@{a.name} takes {allowed[a.name]} argument(s)")
        if a.name in seen and a.name != "member":
            raise SchemaError(a.loc, f"@{a.name} given twice")
        seen.add(a.name)
        if a.name == "rename_all" and a.args[0] not in RENAME_RULES:
            raise SchemaError(a.loc, f"unknown rename rule \"{a.args[0]}\"")


def _members(attrs: list[Attr]) -> list[str]:
    return [a.args[0] for a in attrs if a.name == "member"]


def _doc(attrs: list[Attr], comment: str = "") -> str:
    """The documentation of an item: its schema comments, then its @doc text."""
    a = next((a for a in attrs if a.name == "doc"), None)
    return "\n".join(p for p in (comment, a.args[0] if a else "") if p)


class Resolver:
    def __init__(self) -> None:
        self.model = Model()

    # -- loading ----------------------------------------------------------------------------

    def load(self, path: str) -> SchemaFile:
        path = os.path.abspath(path)
        if path in self.model.files:
            return self.model.files[path]
        f = parse_file(path)
        self.model.files[path] = f
        for target, loc in f.includes:
            if not os.path.exists(target):
                raise SchemaError(loc, f"included schema {target} does not exist")
            self.load(target)
        for d in f.decls:
            if d.name in self.model.types:
                other = self.model.types[d.name]
                raise SchemaError(d.loc, f"'{d.name}' is already declared at {other.loc}")
            self.model.types[d.name] = d
        return f

    # -- resolution -------------------------------------------------------------------------

    def resolve(self) -> Model:
        for f in self.model.files.values():
            for d in f.decls:
                self._visible = self._visible_from(f)
                if isinstance(d, Record):
                    self._record(d)
                elif isinstance(d, Enum):
                    self._enum(d)
                elif isinstance(d, Extern):
                    _check_attrs(d.attrs, "extern")
                    d.doc = _doc(d.attrs, d.comment)
                    cpp = d.attr("cpp")
                    d.cpp = cpp.args[0] if cpp else d.qualified
        # Field wire names are known only now: the tag key of an internally tagged enum must
        # not also be a key of a record that a newtype variant holds.
        for f in self.model.files.values():
            for d in f.decls:
                if isinstance(d, Enum) and d.tagging == "internal":
                    for v in d.variants:
                        if v.kind == "newtype" and any(fd.wire == d.tag for fd in v.types[0].decl.fields):
                            raise SchemaError(v.loc, f"a field of {v.types[0].name} has the tag key \"{d.tag}\"")
        return self.model

    def _visible_from(self, f: SchemaFile) -> set[str]:
        """Names declared in `f` and in the files it includes, transitively."""
        seen_files: set[str] = set()
        names: set[str] = set()
        stack = [f.path]
        while stack:
            p = stack.pop()
            if p in seen_files:
                continue
            seen_files.add(p)
            sf = self.model.files[p]
            names.update(d.name for d in sf.decls)
            stack.extend(t for t, _ in sf.includes)
        return names

    def _type(self, t: TypeRef, field: bool = False) -> None:
        """`field`: `t` is the whole type of a field, the one place where a value can be absent
        apart from null, so the only place for a tri-state."""
        if t.name == "()":
            for a in t.args:
                self._type(a)
            return
        if t.name in BUILTIN_GENERIC:
            if len(t.args) != BUILTIN_GENERIC[t.name]:
                raise SchemaError(t.loc, f"{t.name} takes {BUILTIN_GENERIC[t.name]} type argument(s)")
            if t.name == "Option" and t.args[0].name == "Option":
                if t.args[0].args[0].name == "Option":
                    raise SchemaError(t.loc, "at most two levels of Option (a tri-state)")
                if not field:
                    raise SchemaError(t.loc, "a tri-state Option<Option<..>> is only the whole type of a field")
                self._type(t.args[0].args[0])
                return
            for a in t.args:
                self._type(a)
            if t.name == "Map" and t.args[0].name != "String":
                raise SchemaError(t.args[0].loc, "map keys are strings")
            return
        if t.args:
            raise SchemaError(t.loc, f"{t.name} takes no type arguments")
        if t.name in BUILTIN_LEAVES:
            return
        decl = self.model.types.get(t.name)
        if decl is None or t.name not in self._visible:
            raise SchemaError(t.loc, f"unknown type '{t.name}'")
        t.decl = decl

    def _fields(self, fields: list[Field], rule: str | None, owner: str) -> None:
        wires: dict[str, Field] = {}
        names: set[str] = set()
        for fd in fields:
            _check_attrs(fd.attrs, "field")
            if fd.name in names:
                raise SchemaError(fd.loc, f"field '{fd.name}' given twice in {owner}")
            names.add(fd.name)
            self._type(fd.type, field=True)
            fd.doc = _doc(fd.attrs, fd.comment)
            fd.cpp_name = fd.name + "_" if fd.name in CPP_KEYWORDS else fd.name
            rename = fd.attr("rename")
            fd.wire = rename.args[0] if rename else rename_field(fd.name, rule)
            if fd.wire in wires:
                raise SchemaError(fd.loc, f"wire name \"{fd.wire}\" is also the key of '{wires[fd.wire].name}'")
            wires[fd.wire] = fd
            if fd.attr("keyed") and fd.type.name != "Map":
                raise SchemaError(fd.loc, "@keyed is for Map fields")
            if fd.attr("ordered") and fd.type.name != "Vec":
                raise SchemaError(fd.loc, "@ordered is for Vec fields")
            if fd.attr("default") and fd.type.name == "Option":
                raise SchemaError(fd.loc, "an Option field is already none when absent; @default is not needed")

    def _record(self, r: Record) -> None:
        _check_attrs(r.attrs, "entity" if r.entity_scope else "record")
        r.doc = _doc(r.attrs, r.comment)
        r.extra_members += _members(r.attrs)
        rule = r.attr("rename_all")
        self._fields(r.fields, rule.args[0] if rule else None, r.name)
        if r.newtype and r.is_patch:
            raise SchemaError(r.loc, "a newtype record cannot be a patch record")
        tag = r.attr("tag")
        if tag is not None:
            if r.newtype or r.is_patch:
                raise SchemaError(tag.loc, "@tag on a record is for records written as objects")
            if any(fd.wire == tag.args[0] for fd in r.fields):
                raise SchemaError(tag.loc, f"a field of {r.name} has the tag key \"{tag.args[0]}\"")

    def _enum(self, e: Enum) -> None:
        _check_attrs(e.attrs, "enum")
        e.doc = _doc(e.attrs, e.comment)
        e.extra_members += _members(e.attrs)
        if e.extra_members and e.unit_only:
            raise SchemaError(e.attr("member").loc, "an enum of unit variants only is an enum class and takes no members")
        tag, external, string = e.attr("tag"), e.attr("external"), e.attr("string")
        if sum(a is not None for a in (tag, external, string)) != 1:
            raise SchemaError(e.loc, f"enum {e.name} needs one of @tag(\"key\"), @external or @string")
        e.tagging = "internal" if tag else "external"
        e.tag = tag.args[0] if tag else ""
        rule_attr = e.attr("rename_all")
        rule = rule_attr.args[0] if rule_attr else None
        wires: dict[str, Variant] = {}
        names: set[str] = set()
        for v in e.variants:
            _check_attrs(v.attrs, "variant")
            if v.name in names:
                raise SchemaError(v.loc, f"variant '{v.name}' given twice in {e.name}")
            names.add(v.name)
            v.doc = _doc(v.attrs, v.comment)
            rename = v.attr("rename")
            v.wire = rename.args[0] if rename else rename_variant(v.name, rule)
            if v.wire in wires:
                raise SchemaError(v.loc, f"wire name \"{v.wire}\" is also the name of '{wires[v.wire].name}'")
            wires[v.wire] = v
            for t in v.types:
                self._type(t)
            self._fields(v.fields, None, f"{e.name}::{v.name}")
            for fd in v.fields:
                if fd.attr("initial"):
                    # A variant's struct has no default member initializers (see emit_cpp).
                    raise SchemaError(fd.attr("initial").loc, "@initial is for fields of records, not of variants")
            if v.attr("undeclared"):
                if v.kind != "unit" or not tag:
                    raise SchemaError(v.loc, "@undeclared is for a variant without a body in an internally tagged enum")
                v.kind, v.undeclared = "struct", True
            if string and v.kind != "unit":
                raise SchemaError(v.loc, "a @string enum has unit variants only")
            if tag and v.kind == "tuple":
                raise SchemaError(v.loc, "an internally tagged enum cannot carry a tuple variant")
            if tag and v.kind == "newtype" and (not isinstance(v.types[0].decl, Record) or v.types[0].decl.newtype):
                raise SchemaError(v.types[0].loc, "an internally tagged newtype variant must hold a record with fields")
            if tag and v.kind == "struct" and any(f.wire == e.tag for f in v.fields):
                raise SchemaError(v.loc, f"a field of {v.name} has the tag key \"{e.tag}\"")
        if e.boxed and (e.unit_only or not tag):
            raise SchemaError(e.loc, "@boxed is for an internally tagged enum with data")


def load_model(paths: list[str]) -> tuple[Model, list[SchemaFile]]:
    """Loads the given schemas and everything they include; returns the model and the files
    that were named (the ones to emit)."""
    r = Resolver()
    named = [r.load(p) for p in paths]
    model = r.resolve()
    model.named = named
    return model, named
