"""The protocol emitter: the page protocol's reference in Markdown (SCHEMA.md, "The page
protocol's reference").

For a schema named on the command line (the root: its includes are the reference's parts), it
writes <stem>.md: the hand-written preface <stem>.preface.md beside the schema, then one
section per schema file that the root reaches, in the order of the root's own includes and
then of discovery; each titled by the file's opening comment (its first paragraph: the title
is its text up to the first colon or full stop) and holding the file's declarations in their
order, as the wire shows them: wire names, types in words, comments. The command enum (the
boxed enum whose variants carry effects) is one table of tags, payloads and effects; the
store's entities list their patch keys, and the file that declares `Scope` also holds the
derived `PatchKind` and `GenericPatch`; the scheme's resources are tables of requests.

Links point to the headings by the anchors the usual forges give them (GitHub's rule), and to
the schema files relative to the root schema's folder, where the reference belongs.
Nothing in it depends on the machine or the time: the same schemas give the same text.
"""

from __future__ import annotations

import os
import re
from typing import Optional

from . import emit_store
from .ast import Enum, Extern, Field, Model, Record, SchemaError, SchemaFile, TypeRef, Variant
from .resources import FileTypes, ResourceGroup

LEAVES = {
    "bool": "bool", "String": "string", "Path": "path (a string)", "Json": "any JSON", "usize": "u64",
}

# What a command's effect step means to a page.
EFFECT_STEPS = {
    "task": "carried out by the program as a task of its own; the store never sees the command",
    "now": "carried out by the program before the command counts as handled (its failure is the "
           "command's); the store never sees the command",
    "task_then_store": "started by the program as a task, and the command then goes on to the store",
    "after_store": "carried out by the program after the command changed the store",
}

# What a command must carry before its effect starts (`@check`); another name stands as it is.
CHECKS = {
    "project_id": "a scope with a project id",
    "project_scope": "the scope `Project`",
    "project_and_scene_id": "a scope with a project id and a scene id",
    "project_source_scope": "the scope `ProjectSource`",
    "source_window": "`source_window`",
}

# The scope that a command's reducers need (`@scope`): the entity the scope names must be in
# the store too, else the command changes nothing.
SCOPES = {
    "project": "a scope with a project id",
    "project_scope": "the scope `Project`",
    "scene_id": "a scope with a scene id",
    "scene_scope": "the scope `Scene`",
    "take_id": "the scope `Take` or `Clip`",
    "media_scope": "the scope `Media`",
    "project_source_scope": "the scope `ProjectSource`",
    "notification_scope": "the scope `Notification`",
    "session_scope": "the scope `ProjectLoadingSession`",
}

# The meaning of each patch key, by the form of the entity's field.
PATCH_FORMS = [
    ("a plain field `f`", "`f`", "the new value; absent: unchanged"),
    ("an optional field `f`", "`f`", "absent: unchanged; null: cleared; a value: set"),
    ("a keyed map `f`", "`f`, `f_minsert`, `f_mremove`",
     "the whole map, then entries put by id (added or replaced), then ids removed; in this order"),
    ("an ordered list `f`", "`f_linsert`, `f_lremove`, `f_lappend`, `f`",
     "`[index, value]` pairs inserted from first to last, then indices removed from the last "
     "listed to the first, then values appended, then the whole list; in this order"),
]


def slug(text: str) -> str:
    """The anchor that GitHub gives a heading (before numbering repeats)."""
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def cell(text: str) -> str:
    """Text for a table cell or a line: one line, `|` escaped, `<` and `>` outside code spans
    written as entities."""
    text = " ".join(line.strip() for line in text.splitlines())
    parts = text.split("`")
    for i in range(0, len(parts), 2):
        parts[i] = parts[i].replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return "`".join(parts).replace("|", "\\|")


def opening(path: str) -> tuple[str, str]:
    """The title and the first paragraph of a schema file's opening comment."""
    lines = []
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            s = line.strip()
            if not s and not lines:
                continue  # blank lines before it
            if not s.startswith("#"):
                break
            s = s[1:].strip()
            if not s:
                if lines:
                    break
                continue
            lines.append(s)
    para = " ".join(lines)
    if not para:
        return os.path.splitext(os.path.basename(path))[0], ""
    m = re.search(r"[:.](\s|$)", para)
    title = para[:m.start()] if m else para
    return title, para


def section_rules(path: str) -> dict[int, str]:
    """The section rules of a schema file (`# ---- name`), by line."""
    out = {}
    with open(path, encoding="utf-8") as fh:
        for n, line in enumerate(fh, 1):
            m = re.match(r"\s*#\s*-{4,}\s*(\S.*)$", line)
            if m:
                out[n] = m.group(1).strip()
    return out


class Document:
    def __init__(self, model: Model, root: SchemaFile):
        self.model = model
        self.root = root
        self.base = os.path.dirname(root.path)
        self.store = emit_store.analyse(model)
        self.kind_of_entity = {k.entity.name: k for k in self.store.kinds} if self.store else {}
        self.derived: dict[str, object] = {}
        if self.store:
            self.derived = {"PatchKind": self.store.patch_kind, "GenericPatch": self.store.generic_patch}
        self.files = self._files()
        self.anchors: dict[str, str] = {}  # heading key -> anchor
        self.slugs: dict[str, int] = {}
        self.out: list[str] = []

    # -- order and anchors ------------------------------------------------------------------

    def _files(self) -> list[SchemaFile]:
        order: list[SchemaFile] = []
        seen: set[str] = {self.root.path}
        for target, _ in self.root.includes:
            if target not in seen:
                seen.add(target)
                order.append(self.model.files[target])
        i = 0
        while i < len(order):
            for target, _ in order[i].includes:
                if target not in seen:
                    seen.add(target)
                    order.append(self.model.files[target])
            i += 1
        if self.root.decls or self.root.resources:
            order.insert(0, self.root)
        return [f for f in order if self._documented(f)]

    def _documented(self, f: SchemaFile) -> bool:
        return bool(f.resources) or any(not self._hidden(d) for d in f.decls)

    def _hidden(self, d) -> bool:
        # An extern that only stands for a derived type is documented as that type.
        return isinstance(d, Extern) and d.name in self.derived

    def heading(self, level: int, text: str, key: Optional[str] = None) -> None:
        s = slug(text)
        n = self.slugs.get(s, 0)
        self.slugs[s] = n + 1
        anchor = s if n == 0 else f"{s}-{n}"
        if key is not None:
            self.anchors.setdefault(key, anchor)
        self.out.append(f"\n{'#' * level} {text}\n\n")

    def link(self, name: str) -> str:
        anchor = self.anchors.get(name)
        return f"[{name}](#{anchor})" if anchor else f"`{name}`"

    def doc(self, text: str) -> str:
        """A comment as Markdown: one line, names of documented types in backticks linked."""
        def linked(m: re.Match) -> str:
            name = m.group(1)
            return f"[`{name}`](#{self.anchors[name]})" if name in self.anchors else m.group(0)
        return re.sub(r"`([A-Za-z_][A-Za-z0-9_]*)`", linked, cell(text))

    # -- types ------------------------------------------------------------------------------

    def type(self, t: TypeRef) -> str:
        if t.name == "()":
            return "[" + ", ".join(self.type(a) for a in t.args) + "]"
        if t.name == "Option":
            inner = t.args[0]
            if inner.name == "Option":
                return "optional, nullable " + self.type(inner.args[0])
            return "optional " + self.type(inner)
        if t.name == "Vec":
            return "list of " + self.type(t.args[0])
        if t.name == "Map":
            return "map of " + self.type(t.args[1])
        if t.name == "Box":
            return self.type(t.args[0])
        if t.name in LEAVES:
            return LEAVES[t.name]
        if t.decl is None and t.name not in self.anchors and t.name not in self.derived:
            return t.name  # a number type
        return self.link(t.name)

    def field_line(self, fd: Field) -> str:
        text = f"`{fd.wire}`: {self.type(fd.type)}"
        if fd.doc:
            text += f" ({self.doc(fd.doc)})"
        return text

    def fields_cell(self, fields: list[Field]) -> str:
        return "<br>".join(self.field_line(fd) for fd in fields)

    def field_notes(self, fd: Field, entity: bool) -> str:
        notes = [self.doc(fd.doc)] if fd.doc else []
        initial = fd.attr("initial")
        if initial is not None:
            notes.append(f"starts as `{initial.args[0]}`")
        if fd.attr("default"):
            notes.append("absent: the type's default")
        if fd.attr("secret"):
            notes.append("never logged")
        if entity and fd.attr("transient"):
            notes.append("*transient*")
        return "; ".join(notes)

    # -- declarations -----------------------------------------------------------------------

    def record(self, r: Record) -> None:
        self.heading(3, r.name, r.name)
        lines = []
        k = self.kind_of_entity.get(r.name)
        if k is not None:
            scope_variant = self.store.scope.variants[k.index]
            text = (f"A store entity, addressed by the scope `\"{scope_variant.wire}\"` "
                    f"({self.link(k.scope_record.name)}); its patch is {self.link('PatchKind')} "
                    f"`\"{scope_variant.wire}\"`.")
            if r.attr("persisted"):
                text += (" Saved with its project: a patch of it marks the project changed, unless it sets "
                         "only fields marked *transient*.")
            lines.append(text)
        if r.doc:
            lines.append(self.doc(r.doc))
        tag = r.attr("tag")
        if tag is not None:
            lines.append(f"Its object starts with `\"{tag.args[0]}\": \"{r.name}\"`.")
        if r.newtype:
            lines.append(f"Written as its one value: {self.type(r.fields[0].type)}.")
        elif not r.fields:
            lines.append("An object without keys: `{}`.")
        for line in lines:
            self.out.append(line + "\n\n")
        if r.newtype or not r.fields:
            return
        self.out.append("| key | type | |\n|---|---|---|\n")
        for fd in r.fields:
            self.out.append(f"| `{fd.wire}` | {self.type(fd.type)} | {self.field_notes(fd, k is not None)} |\n")
        if k is not None:
            keys = ", ".join(f"`{key.field.wire}`" for ef in k.fields for key in ef.keys)
            self.out.append(f"\nPatch keys, in this order: {keys}.\n")

    def variant_fields(self, v: Variant) -> str:
        if v.undeclared:
            return "(fields not declared yet: refused)"
        if v.kind == "struct":
            return self.fields_cell(v.fields)
        if v.kind == "newtype":
            t = v.types[0]
            if isinstance(t.decl, Record) and not t.decl.newtype:
                if not t.decl.fields:
                    return f"none ({self.link(t.name)})"
                return self.fields_cell(t.decl.fields) + f"<br>(those of {self.link(t.name)})"
            return self.type(t)
        if v.kind == "tuple":
            return "[" + ", ".join(self.type(t) for t in v.types) + "]"
        return ""

    def enum(self, e: Enum) -> None:
        if self.is_commands(e):
            self.commands(e)
            return
        self.heading(3, e.name, e.name)
        if e.doc:
            self.out.append(self.doc(e.doc) + "\n\n")
        if e.attr("string"):
            self.out.append("A string, one of:\n\n")
            for v in e.variants:
                self.out.append(f"- `\"{v.wire}\"`" + (f": {self.doc(v.doc)}" if v.doc else "") + "\n")
            return
        if e.tagging == "internal":
            self.out.append(f"An object tagged by `\"{e.tag}\"`, its other keys beside the tag:\n\n")
            self.out.append(f"| `\"{e.tag}\"` | keys | |\n|---|---|---|\n")
            for v in e.variants:
                self.out.append(f"| `\"{v.wire}\"` | {self.variant_fields(v)} | {self.doc(v.doc)} |\n")
            return
        self.out.append("The name of a variant without data as a string, or an object of one key, the "
                        "variant's name, around its data:\n\n| form | |\n|---|---|\n")
        for v in e.variants:
            if v.kind == "unit":
                form = f"`\"{v.wire}\"`"
            elif v.kind == "struct":
                form = f"`{{\"{v.wire}\": {{...}}}}`: " + self.fields_cell(v.fields)
            else:
                form = f"`{{\"{v.wire}\": ...}}`: " + self.variant_fields(v)
            self.out.append(f"| {form} | {self.doc(v.doc)} |\n")

    def is_commands(self, e: Enum) -> bool:
        return e.boxed and any(v.attr("effect") for v in e.variants)

    def commands(self, e: Enum) -> None:
        self.heading(3, e.name, e.name)
        if e.doc:
            self.out.append(self.doc(e.doc) + "\n\n")
        self.out.append(f"{len(e.variants)} commands, tagged by `\"{e.tag}\"`, their payload's keys beside "
                        "the tag. A command without an effect changes only the store (its reducers "
                        "may also leave it as it is); an effect is one of:\n\n")
        for step, meaning in EFFECT_STEPS.items():
            self.out.append(f"- `{step}`: {meaning};\n")
        self.out.append("\nwith the part of the program that carries it out. `needs`: what the command "
                        "must carry for its effect to start. `scope`: what the command's reducers need, "
                        "the entity it names being in the store (none: the command names no entity; a "
                        f"command without what it needs is refused, or changes nothing{self.refusals()}). "
                        "*program*: the program "
                        "sends it, a page does not (a page sends the `request.` command, where there is "
                        "one).\n\n")
        self.out.append(f"| `\"{e.tag}\"` | payload | scope | effect |\n|---|---|---|---|\n")
        for v in e.variants:
            payload = self.variant_fields(v)
            if v.doc:
                payload = (payload + "<br>" if payload else "") + self.doc(v.doc)
            effect = []
            a = v.attr("effect")
            if a is not None:
                effect.append(f"`{a.args[0]}`, {a.args[1]}")
            c = v.attr("check")
            if c is not None:
                effect.append("needs " + CHECKS.get(c.args[0], f"`{c.args[0]}`"))
            u = v.attr("usage")
            if u is not None:
                effect.append(f"counts as the usage event `\"{u.args[0]}\"`")
            scope = v.attr("scope")
            if scope is not None and scope.args[0] not in SCOPES:
                raise SchemaError(scope.loc, f"unknown scope '{scope.args[0]}' (one of {', '.join(SCOPES)})")
            sender = v.attr("sender")
            if sender is not None and sender.args[0] != "program":
                raise SchemaError(sender.loc, "@sender(program) is the only sender")
            who = [SCOPES[scope.args[0]]] if scope is not None else []
            if sender is not None:
                who.append("*program*")
            self.out.append(f"| `{v.wire}` | {payload} | {'; '.join(who)} | {'; '.join(effect)} |\n")

    def refusals(self) -> str:
        """A pointer to the preface's section on refusals, when it has one."""
        anchor = slug("Where a refusal shows")
        return f", as [where a refusal shows](#{anchor}) says" if anchor in self.slugs else ""

    def extern(self, x: Extern) -> None:
        self.heading(3, x.name, x.name)
        self.out.append((self.doc(x.doc) if x.doc else "A type of its own, read and written by its code.") + "\n")

    def patches(self) -> None:
        s = self.store
        pk = s.patch_kind
        self.heading(3, "PatchKind", "PatchKind")
        self.out.append(f"A patch record of one entity kind, tagged by `\"{pk.tag}\"` with the name of the "
                        f"entity's scope (one table for both, in the order of {self.link('Scope')}), its "
                        "keys beside the tag. Every key of a patch record may be absent (or empty): "
                        "only what the patch changes is there.\n\n")
        self.out.append(f"| `\"{pk.tag}\"` | entity |\n|---|---|\n")
        for k in s.kinds:
            self.out.append(f"| `\"{s.scope.variants[k.index].wire}\"` | {self.link(k.entity.name)} |\n")
        self.out.append("\nThe keys per field of the entity, in the order of its fields:\n\n"
                        "| field | keys | meaning |\n|---|---|---|\n")
        for what, keys, meaning in PATCH_FORMS:
            self.out.append(f"| {what} | {keys} | {meaning} |\n")
        self.out.append("\nA record-typed field is always replaced whole: there are no nested patches.\n")
        g = s.generic_patch
        self.heading(3, "GenericPatch", "GenericPatch")
        self.out.append(cell(g.doc) + "\n\n| key | type |\n|---|---|\n")
        for fd in g.fields:
            self.out.append(f"| `{fd.wire}` | {self.type(fd.type)} |\n")

    def resources(self, d) -> None:
        self.heading(3, d.name, d.name)
        if isinstance(d, FileTypes):
            self.out.append(f"Requests: `tavmir://{d.mode}/<path>`.\n\n" + (f"{self.doc(d.doc)}\n\n" if d.doc else ""))
            self.out.append("| extension | content type |\n|---|---|\n")
            for ext, s in d.types.items():
                self.out.append(f"| `.{ext}` | `{s.text}` |\n")
            return
        if d.doc:
            self.out.append(self.doc(d.doc) + "\n\n")
        self.out.append("| request | answer | |\n|---|---|---|\n")
        for r in d.resources:
            notes = [self.doc(r.doc)] if r.doc else []
            notes += [f"`{p.name}`: {self.doc(p.doc)}" for p in r.params if p.doc]
            self.out.append(f"| `tavmir://resource/{r.path}` | `{r.content_type}` | {'<br>'.join(notes)} |\n")

    # -- the document -----------------------------------------------------------------------

    def preface(self) -> str:
        path = os.path.splitext(self.root.path)[0] + ".preface.md"
        try:
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
        except OSError as e:
            raise SchemaError(None, f"{path}: the reference's preface cannot be read: {e.strerror}")
        fence = False
        for line in text.splitlines():
            if line.startswith("```"):
                fence = not fence
            elif not fence and re.match(r"#{1,6} ", line):
                self.heading(1, line.lstrip("#").strip())
        self.out = []
        return text.rstrip("\n") + "\n"

    def render(self) -> str:
        self.slugs = {}
        self.out = []
        text = self.preface()
        names = [os.path.relpath(f.path, self.base) for f in [self.root] + self.files]
        self.out.append(f"\n*The rest of this file is written by tools/modelgen from [{names[0]}]({names[0]}) "
                        "and the schemas it includes; the build checks that it matches them.*\n")
        self.heading(2, "Contents")
        contents_at = len(self.out)
        titles = []
        for f, rel in zip(self.files, names[1:]):
            title, para = opening(f.path)
            titles.append(title)
            self.heading(2, title, "file:" + f.path)
            self.out.append((self.doc(para) + " " if para else "") + f"([{os.path.basename(f.path)}]({rel}))\n")
            rules = section_rules(f.path)
            rule_at = 0
            items = [d for d in f.decls if not self._hidden(d)] + list(f.resources)
            items.sort(key=lambda d: (d.loc.line, d.loc.column))
            for d in items:
                rule = max((n for n in rules if n < d.loc.line), default=0)
                if rule != rule_at:
                    rule_at = rule
                    self.out.append(f"\n**{cell(rules[rule])}**\n")
                if isinstance(d, Record):
                    self.record(d)
                elif isinstance(d, Enum):
                    self.enum(d)
                    if self.store and d is self.store.scope:
                        self.patches()
                elif isinstance(d, Extern):
                    self.extern(d)
                elif isinstance(d, (ResourceGroup, FileTypes)):
                    self.resources(d)
        contents = "".join(f"- [{cell(t)}](#{self.anchors['file:' + f.path]})\n" for f, t in zip(self.files, titles))
        self.out.insert(contents_at, contents)
        return text + re.sub(r"\n{3,}", "\n\n", "".join(self.out))


def emit(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, Optional[str]]:
    d = Document(model, f)
    d.render()  # the anchors of every heading, for the links
    anchors = dict(d.anchors)
    d.anchors = anchors
    text = d.render()
    # The preface's links are written by hand: one to a heading that is gone fails here.
    known = set(d.anchors.values()) | {slug for slug in d.slugs} | {
        f"{s}-{n}" for s, count in d.slugs.items() for n in range(1, count)}
    for anchor in re.findall(r"\]\(#([^)\s]*)\)", text):
        if anchor not in known:
            raise SchemaError(None, f"{os.path.splitext(f.path)[0]}.preface.md: the link to #{anchor} names no heading")
    return {f"{f.stem}.md": text}


def prepare(model: Model) -> None:
    """The preface of every root is an input of the run (the depfile lists it)."""
    for f in model.named:
        model.inputs.append(os.path.splitext(f.path)[0] + ".preface.md")
