"""Loads schema files with their includes, resolves names and checks the rules that the
serialization core relies on. Fills the wire names, C++ names and tagging of the model."""

from __future__ import annotations

import os
import re

from .ast import (Attr, Decl, Enum, Extern, Field, Interface, Model, Record, Request, SchemaError, SchemaFile, Service,
                  Setting, TaskKind, TypeRef, Variant)
from . import resources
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

# Attributes each kind of declaration accepts, with their argument counts ("n+": n or more).
# `@member("declaration")` may be given more than once: one member declaration each; it and
# `@holds` take, after their texts, the headers that the texts name.
ATTRS = {
    "record": {"rename_all": 1, "doc": 1, "patch": 0, "member": "1+", "tag": 1},
    "entity": {"rename_all": 1, "doc": 1, "patch": 0, "persisted": 0, "member": "1+"},
    "enum": {"rename_all": 1, "doc": 1, "tag": 1, "external": 0, "string": 0, "member": "1+", "boxed": 0},
    "extern": {"cpp": 1, "doc": 1},
    "field": {"rename": 1, "doc": 1, "keyed": 0, "ordered": 0, "default": 0, "initial": 1,
              "item": 1, "transient": 0, "secret": 0},
    "variant": {"rename": 1, "doc": 1, "undeclared": 0, "effect": 2, "check": 2, "usage": 1, "scope": 1,
                "sender": 1},
    "interface": {"doc": 1, "request": 1, "handle": 1, "stoppable": 0, "closed": 1, "holds": "2+", "member": "1+"},
    "events": {"doc": 1},
    "request": {"doc": 1, "method": 1, "unanswered": 1, "offer": (0, 1), "fallible": 0, "no_answer": 1, "closed": 1},
    "event": {"doc": 1, "method": 1},
    "request field": {"doc": 1, "secret": 0, "unlogged": 0, "initial": 1},
    "service": {"doc": 1},
    "task": {"doc": 1},
    "resources": {"doc": 1},
    "resource": {"doc": 1},
    "resource parameter": {"doc": 1},
    "files": {"doc": 1},
}

# The steps of a command's effect (`@effect(step, target)`): before the store, consumed there
# (started as a task of its own, or carried out now), started beside the store step, or after it.
EFFECT_STEPS = ("task", "now", "task_then_store", "after_store")

# The settings of a service and of a task kind: which are needed, and what each holds.
SERVICE_SETTINGS = {"args": "type", "main_message": "type", "service_message": "type", "max_length": "number",
                    "max_values": "number", "body": "string", "body_header": "string"}
TASK_SETTINGS = {"args": "type", "result": "type", "update": "type", "max_concurrency": "number",
                 "poisonous": "bool", "cache_results": "cache", "affinity": "affinity",
                 "affinity_header": "string", "flags": "pair"}
TASK_OPTIONAL = {"flags"}

# Names the generated handle of an interface takes for its own members, and those of the
# handle of a `@stoppable` interface.
HANDLE_MEMBERS = {"send", "try_send", "sender"}
STOP_MEMBERS = {"shutdown", "stop_pair", "shutdown_token", "stopped_token"}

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
        counts = allowed[a.name]
        if isinstance(counts, str):
            least = int(counts.rstrip("+"))
            if len(a.args) < least:
                raise SchemaError(a.loc, f"@{a.name} takes {least} or more argument(s)")
        else:
            counts = counts if isinstance(counts, tuple) else (counts,)
            if len(a.args) not in counts:
                raise SchemaError(a.loc, f"@{a.name} takes {' or '.join(map(str, counts))} argument(s)")
        if a.name in seen and a.name not in ("member", "holds"):
            raise SchemaError(a.loc, f"@{a.name} given twice")
        seen.add(a.name)
        if a.name == "rename_all" and a.args[0] not in RENAME_RULES:
            raise SchemaError(a.loc, f"unknown rename rule \"{a.args[0]}\"")


def _is_identifier(s: str) -> bool:
    import re

    return re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", s) is not None


def _members(attrs: list[Attr]) -> list[str]:
    return [a.args[0] for a in attrs if a.name == "member"]


def member_headers(attrs: list[Attr]) -> list[str]:
    """The headers that the texts of `@member` and `@holds` name (their arguments after the
    texts), in order, each once: "dir/x.hpp" for a header of ours, "<memory>" for a system one."""
    headers = []
    for a in attrs:
        if a.name in ("member", "holds"):
            for h in a.args[1 if a.name == "member" else 2:]:
                if not re.fullmatch(r'<[^<>"\s]+>|[^<>"\s]+', h):
                    raise SchemaError(a.loc, f"@{a.name}: \"{h}\" is not a header (\"dir/x.hpp\" or \"<x>\")")
                headers.append(h)
    return list(dict.fromkeys(headers))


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
        for d in f.decls + f.interfaces + f.services + f.tasks + f.resources:
            other = self.model.types.get(d.name) or self.model.others.get(d.name)
            if other is not None:
                raise SchemaError(d.loc, f"'{d.name}' is already declared at {other.loc}")
            if not isinstance(d, (Record, Enum, Extern)):
                self.model.others[d.name] = d
            else:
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
        for f in self.model.files.values():
            self._visible = self._visible_from(f)
            for i in f.interfaces:
                self._interface(i)
            for sv in f.services:
                self._service(sv)
            for t in f.tasks:
                self._task(t)
            for d in f.resources:
                resources.resolve(self, d)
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
        if decl is None and t.name in self.model.others:
            raise SchemaError(t.loc, f"'{t.name}' is not a type")
        if decl is None or t.name not in self._visible:
            raise SchemaError(t.loc, f"unknown type '{t.name}'")
        t.decl = decl

    def _fields(self, fields: list[Field], rule: str | None, owner: str, kind: str = "field") -> None:
        wires: dict[str, Field] = {}
        names: set[str] = set()
        for fd in fields:
            _check_attrs(fd.attrs, kind)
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
        r.member_headers = member_headers(r.attrs)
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
        e.member_headers = member_headers(e.attrs)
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
        for v in e.variants:
            effect, check, usage = v.attr("effect"), v.attr("check"), v.attr("usage")
            if effect is not None:
                if e.unit_only or not e.boxed:
                    raise SchemaError(effect.loc, "@effect is for the variants of a boxed enum (the commands)")
                if effect.args[0] not in EFFECT_STEPS:
                    steps = ", ".join(EFFECT_STEPS)
                    raise SchemaError(effect.loc, f"unknown effect step '{effect.args[0]}' (one of {steps})")
                if not _is_identifier(effect.args[1]):
                    raise SchemaError(effect.loc, f"an effect's target is a name, not \"{effect.args[1]}\"")
            if check is not None:
                if effect is None:
                    raise SchemaError(check.loc, "@check needs an @effect")
                if not _is_identifier(check.args[0]) or not check.args[1]:
                    raise SchemaError(check.loc, "@check(name, \"the command in words\")")
            if usage is not None and (e.unit_only or not e.boxed):
                raise SchemaError(usage.loc, "@usage is for the variants of a boxed enum (the commands)")

    # -- interfaces, services, task kinds --------------------------------------------------

    def _interface(self, i: Interface) -> None:
        what = "events" if i.events else "interface"
        item = "event" if i.events else "request"
        _check_attrs(i.attrs, what)
        i.doc = _doc(i.attrs, i.comment)
        if i.events:
            # The declared name is the variant's; nothing else is written that needs a name.
            i.request_name, i.handle_name = i.name, ""
            names_of = ()
        else:
            request, handle = i.attr("request"), i.attr("handle")
            i.request_name = request.args[0] if request else i.name + "Request"
            i.handle_name = handle.args[0] if handle else i.name + "Handle"
            names_of = ((i.request_name, request), (i.handle_name, handle))
        for name, a in names_of:
            if not _is_identifier(name):
                raise SchemaError(a.loc if a else i.loc, f"'{name}' is not a C++ name")
            if name in self.model.types or name in self.model.others and self.model.others[name] is not i:
                other = self.model.types.get(name) or self.model.others[name]
                raise SchemaError(a.loc if a else i.loc, f"'{name}' is already declared at {other.loc}")
        if not i.requests:
            raise SchemaError(i.loc, f"{'events' if i.events else 'interface'} {i.name} has no {item}s")
        taken = set(HANDLE_MEMBERS) | (STOP_MEMBERS if i.attr("stoppable") else set())
        for a in i.attrs:
            if a.name != "holds":
                continue
            type_, name = a.args[:2]
            if not type_.strip():
                raise SchemaError(a.loc, "@holds(\"C++ type\", \"name\")")
            if not _is_identifier(name) or name in CPP_KEYWORDS:
                raise SchemaError(a.loc, f"'{name}' is not a C++ name")
            if name in taken:
                raise SchemaError(a.loc, f"the handle's member '{name}' is taken")
            taken.add(name)
        i.member_headers = member_headers(i.attrs)
        names: set[str] = set()
        methods: dict[str, Request] = {}
        types: dict[str, Request] = {}
        for r in i.requests:
            _check_attrs(r.attrs, item)
            if r.name in names:
                raise SchemaError(r.loc, f"{item} '{r.name}' given twice in {i.name}")
            names.add(r.name)
            if r.name in ("Variant", "value", i.request_name):
                raise SchemaError(r.loc, f"a{'n' if i.events else ''} {item} cannot be named '{r.name}'")
            if i.events and r.answered:
                raise SchemaError(r.loc, "an event has no reply: it is broadcast")
            r.doc = _doc(r.attrs, r.comment)
            self._fields(r.fields, None, f"{i.name}::{r.name}", "request field")
            for fd in r.fields:
                if fd.name == "reply" and r.answered:
                    raise SchemaError(fd.loc, "the field 'reply' of a request with a reply is its reply channel")
                if fd.attr("secret") and fd.attr("unlogged"):
                    raise SchemaError(fd.loc, "@secret or @unlogged, not both")
            if r.type is not None:
                self._type(r.type)
                if r.type.decl is None:
                    raise SchemaError(r.type.loc, f"a{'n' if i.events else ''} {item} of its own type holds a declared record, enum or extern")
                if r.type.name in types:
                    raise SchemaError(r.loc, f"'{r.type.name}' is already the {item} '{types[r.type.name].name}'")
                types[r.type.name] = r
            if r.reply is not None:
                self._type(r.reply, field=False)
            method = r.attr("method")
            r.method = method.args[0] if method else _snake_from_pascal(r.name)
            if r.method in CPP_KEYWORDS:
                r.method += "_"
            if not _is_identifier(r.method):
                raise SchemaError(method.loc, f"'{r.method}' is not a C++ name")
            unanswered = r.attr("unanswered")
            extra = [unanswered.args[0]] if unanswered else []
            for a in ("unanswered", "fallible", "no_answer"):
                if r.attr(a) and not r.answered:
                    raise SchemaError(r.attr(a).loc, f"@{a} is for a request with a reply")
            if unanswered and not _is_identifier(unanswered.args[0]):
                raise SchemaError(unanswered.loc, f"'{unanswered.args[0]}' is not a C++ name")
            if r.attr("offer") and r.answered:
                raise SchemaError(r.attr("offer").loc, "@offer is for a request without a reply (an offer waits for nothing)")
            if r.attr("offer") and r.attr("closed") and r.attr("offer").args:
                raise SchemaError(r.attr("closed").loc, "an @offer with a text says the closed queue's text already")
            for m in [r.method] + extra:
                if m in taken and not i.events:
                    raise SchemaError(r.loc, f"the handle's method '{m}' is taken by the handle itself; name it with @method")
                if m in methods:
                    raise SchemaError(r.loc, f"the method '{m}' is also the one of '{methods[m].name}'")
                methods[m] = r

    def _settings(self, d: Decl, wanted: dict[str, str], optional: set[str], what: str) -> None:
        for key, s in d.settings.items():
            if key not in wanted:
                raise SchemaError(s.loc, f"'{key}' is not a setting of a {what} (settings: {', '.join(wanted)})")
        for key in wanted:
            if key not in d.settings and key not in optional:
                raise SchemaError(d.loc, f"{what} {d.name} needs '{key}'")
        for key, s in d.settings.items():
            form = wanted[key]
            if form == "type":
                if s.kind != "type":
                    raise SchemaError(s.loc, f"'{key}' is a type")
                self._type(s.type)
                if s.type.decl is None:
                    raise SchemaError(s.loc, f"'{key}' is a declared record, enum or extern")
            elif form in ("number", "string", "pair") and s.kind != form:
                kinds = {"number": "a whole number", "string": "a string", "pair": "two numbers: (a, b)"}
                raise SchemaError(s.loc, f"'{key}' is {kinds[form]}")
            elif form == "bool" and (s.kind != "type" or s.text not in ("true", "false") or s.type.args):
                raise SchemaError(s.loc, f"'{key}' is true or false")

    def _service(self, sv: Service) -> None:
        _check_attrs(sv.attrs, "service")
        sv.doc = _doc(sv.attrs, sv.comment)
        if not sv.wire:
            raise SchemaError(sv.loc, "a service needs its name")
        self._settings(sv, SERVICE_SETTINGS, set(), "service")
        import re

        body = sv.settings["body"]
        if not re.fullmatch(r"(::)?[A-Za-z_]\w*(::[A-Za-z_]\w*)*", body.text):
            raise SchemaError(body.loc, f"'body' names a function (ns::run), not \"{body.text}\"")
        for key in ("max_length", "max_values"):
            if sv.settings[key].number == 0:
                raise SchemaError(sv.settings[key].loc, f"'{key}' is at least 1")
        for other in (o for f in self.model.files.values() for o in f.services):
            if other is not sv and other.wire == sv.wire:
                raise SchemaError(sv.loc, f"the service \"{sv.wire}\" is also declared at {other.loc}")

    def _task(self, t: TaskKind) -> None:
        _check_attrs(t.attrs, "task")
        t.doc = _doc(t.attrs, t.comment)
        if not t.wire:
            raise SchemaError(t.loc, "a task kind needs its name")
        self._settings(t, TASK_SETTINGS, TASK_OPTIONAL, "task kind")
        cache = t.settings["cache_results"]
        if not (cache.kind == "type" and cache.text == "false" and not cache.type.args) and not (
                cache.kind == "call" and cache.text == "media"):
            raise SchemaError(cache.loc, "'cache_results' is false or media(<the member of the arguments>)")
        affinity = t.settings["affinity"]
        if affinity.kind not in ("call", "type") or (affinity.kind == "type" and affinity.type.args):
            raise SchemaError(affinity.loc, "'affinity' is a rule: a name, or a name(<the member of the arguments>)")
        for other in (o for f in self.model.files.values() for o in f.tasks):
            if other is not t and other.wire == t.wire:
                raise SchemaError(t.loc, f"the task kind \"{t.wire}\" is also declared at {other.loc}")


def load_model(paths: list[str]) -> tuple[Model, list[SchemaFile]]:
    """Loads the given schemas and everything they include; returns the model and the files
    that were named (the ones to emit)."""
    r = Resolver()
    named = [r.load(p) for p in paths]
    model = r.resolve()
    model.named = named
    return model, named
