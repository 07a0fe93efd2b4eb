"""The store emitter: the patch machinery of the `entity` declarations (SCHEMA.md, "Store
entities").

From the entities and the enum `Scope` it derives, per entity X: the patch record XPatch,
`X::apply_patch` (the patch applied in place, its inverse returned), `X::apply_generic_patch`
(the router of X's subtree) and the builder `PatchBuilder<XPatch>`; and once for the whole
model: `EntityKind`, `PatchKind`, `GenericPatch` with `touches_persisted_project`, and the
id accessors of `Scope`. The patch logic itself is in tavmir_store_core/patch.hpp; the code
written here only calls it, field by field.

Files, per schema file f named on the command line:
- <stem>_store.hpp / .cpp when f declares entities: their patch records and builders, and the
  definitions of their patch application, routers and builders;
- the accessors of `Scope` in the .cpp of the file that declares it;
- `EntityKind`, `PatchKind` and `GenericPatch` in the files of the top schema: the one named
  file that sees every entity and that no other named file includes.
A file with none of these gets files that say so, so that the build knows every output.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Optional

from . import emit_cpp, emit_debug
from .ast import Attr, Decl, Enum, Field, Model, Record, SchemaError, SchemaFile, TypeRef, Variant
from .emit_cpp import HEADER_NOTE, CppNames, cpp_string

# Names that the generated functions of an entity use for their own locals and parameters.
RESERVED_FIELD_NAMES = {"p", "inverse", "patch", "own"}

# The generated store sources are split into parts (emit_cpp.split_source) of at most this
# many chunks: the readers, writers and debug forms of a few patch records, or the patch
# application, routing and builder of one entity (each takes a few seconds to compile).
STORE_DECLS_PER_CHUNK = 4
STORE_CHUNKS_PER_PART = 4


@dataclass
class Key:
    """One key of a patch record."""

    suffix: str  # "", "_minsert", "_mremove", "_linsert", "_lremove", "_lappend"
    field: Field  # the patch record's field


@dataclass
class EntityField:
    field: Field
    form: str  # "plain", "nullable", "keyed", "ordered"
    keys: list[Key] = field(default_factory=list)
    child: Optional["Kind"] = None  # the entity held here (directly, or in the keyed map)

    @property
    def key(self) -> dict[str, Field]:
        return {k.suffix: k.field for k in self.keys}


@dataclass
class Kind:
    """One entity kind: its place in the Scope enum, its records and its place in the tree."""

    index: int
    name: str  # the Scope variant's name
    entity: Record
    scope_record: Record
    fields: list[EntityField] = field(default_factory=list)
    patch: Optional[Record] = None
    parent: Optional[tuple["Kind", EntityField]] = None
    subtree: list["Kind"] = field(default_factory=list)  # this kind and every kind below it

    @property
    def id_member(self) -> str:
        """The scope member that names an entry of this kind in a keyed map."""
        return snake(self.name) + "_id"


@dataclass
class Store:
    scope: Enum
    kinds: list[Kind]
    by_entity: dict[str, Kind]
    root: Kind
    namespace: str
    patch_kind: Enum
    generic_patch: Record
    id_members: list[str]  # every id member of the scope records, in order of appearance


def snake(name: str) -> str:
    out = []
    for i, c in enumerate(name):
        if i > 0 and c.isupper():
            out.append("_")
        out.append(c.lower())
    return "".join(out)


def ref(name: str, decl: Optional[Decl], loc, args: Optional[list[TypeRef]] = None) -> TypeRef:
    return TypeRef(name, args or [], loc, decl)


def visible_files(model: Model, f: SchemaFile) -> set[str]:
    seen: set[str] = set()
    stack = [f.path]
    while stack:
        p = stack.pop()
        if p not in seen:
            seen.add(p)
            stack.extend(t for t, _ in model.files[p].includes)
    return seen


# ------------------------------------------------------------------------------------------
# Analysis: the kinds, the tree and the derived records, checked once per model.


def analyse(model: Model) -> Optional[Store]:
    cached = getattr(model, "_store", False)
    if cached is not False:
        return cached
    entities = [d for d in model.types.values() if isinstance(d, Record) and d.entity_scope]
    store = build(model, entities) if entities else None
    model._store = store  # type: ignore[attr-defined]
    return store


def build(model: Model, entities: list[Record]) -> Store:
    first = entities[0]
    scope = model.types.get("Scope")
    if not isinstance(scope, Enum):
        raise SchemaError(first.loc, "a store entity needs the enum Scope, with one variant per entity")
    namespace = scope.namespace

    by_variant: dict[str, Record] = {}
    for e in entities:
        if e.namespace != namespace:
            raise SchemaError(e.loc, f"entity {e.name} is not in the namespace of Scope ({namespace})")
        v = next((v for v in scope.variants if v.name == e.entity_scope), None)
        if v is None:
            raise SchemaError(e.loc, f"Scope has no variant {e.entity_scope}")
        if v.name in by_variant:
            raise SchemaError(e.loc, f"Scope::{v.name} already addresses entity {by_variant[v.name].name}")
        by_variant[v.name] = e

    kinds: list[Kind] = []
    for i, v in enumerate(scope.variants):
        if v.name not in by_variant:
            raise SchemaError(v.loc, f"no entity names Scope::{v.name} as its scope")
        rec = v.types[0].decl if v.kind == "newtype" else None
        if not isinstance(rec, Record) or rec.newtype or any(f.type.name != "String" for f in rec.fields):
            raise SchemaError(v.loc, f"Scope::{v.name} must hold a record of string ids")
        kinds.append(Kind(i, v.name, by_variant[v.name], rec))
    by_entity = {k.entity.name: k for k in kinds}

    for k in kinds:
        classify_fields(k, by_entity)
    roots = [k for k in kinds if k.parent is None]
    if len(roots) != 1:
        names = ", ".join(k.entity.name for k in roots)
        raise SchemaError(roots[0].entity.loc if roots else first.loc,
                          f"the entities form no single tree: held by no other entity: {names}")
    root = roots[0]
    fill_subtree(root, set())
    check_scope_ids(kinds)

    id_members: list[str] = []
    for k in kinds:
        for f in k.scope_record.fields:
            if f.name not in id_members:
                id_members.append(f.name)

    for k in kinds:
        k.patch = patch_record(k)
    patch_kind = Enum("PatchKind", [Attr("tag", ["__patch_kind"], scope.loc)], scope.loc, namespace,
                      doc="A change of one store entity: its kind (the variant) and its patch record.")
    patch_kind.tagging, patch_kind.tag = "internal", "__patch_kind"
    # Out of line: copying or destroying a PatchKind reaches every record of the model, and
    # is then compiled once instead of in every source that handles a patch.
    patch_kind.extra_members += [
        "// Out of line: they reach every record of the model.",
        "~PatchKind();",
        "PatchKind(const PatchKind&);",
        "PatchKind(PatchKind&&) noexcept;",
        "PatchKind& operator=(const PatchKind&);",
        "PatchKind& operator=(PatchKind&&) noexcept;",
    ]
    # One wire-name table for both enums: a patch kind is named like the scope of its entity.
    patch_kind.wire_names_of = scope
    # Each kind's patch on the heap at its own size: a patch is shared for as long as the
    # update channel keeps its update, and most are of small kinds.
    for k in kinds:
        boxed = ref("Box", None, scope.loc, [ref(k.patch.name, k.patch, scope.loc)])
        v = Variant(k.name, "newtype", [boxed], [], [], scope.loc)
        v.wire = scope.variants[k.index].wire
        patch_kind.variants.append(v)
    generic = Record("GenericPatch", [], scope.loc, namespace,
                     doc="A patch and the scope of the entity that it changes.")
    generic.extra_members += [
        "// True when the patch changes a saved part of a project: a key, set or not empty, of a",
        "// field without @transient of a @persisted entity.",
        "bool touches_persisted_project() const;",
    ]
    generic.fields = [
        synthetic_field("kind", ref("PatchKind", patch_kind, scope.loc), scope.loc),
        synthetic_field("scope", ref("Scope", scope, scope.loc), scope.loc),
    ]
    return Store(scope, kinds, by_entity, root, namespace, patch_kind, generic, id_members)


def synthetic_field(name: str, t: TypeRef, loc, cpp_name: Optional[str] = None, wire: Optional[str] = None) -> Field:
    f = Field(name, t, [], loc)
    f.cpp_name = cpp_name or name
    f.wire = wire or name
    return f


def entity_of(t: TypeRef) -> Optional[Record]:
    return t.decl if isinstance(t.decl, Record) and t.decl.entity_scope else None


def mentions_entity(t: TypeRef) -> Optional[Record]:
    if entity_of(t):
        return entity_of(t)
    for a in t.args:
        e = mentions_entity(a)
        if e:
            return e
    return None


def classify_fields(k: Kind, by_entity: dict[str, Kind]) -> None:
    persisted = k.entity.attr("persisted") is not None
    for fd in k.entity.fields:
        if fd.name in RESERVED_FIELD_NAMES or fd.name.endswith("_keys"):
            raise SchemaError(fd.loc, f"'{fd.name}' is a name that the generated code of an entity uses itself")
        if fd.attr("transient") and not persisted:
            raise SchemaError(fd.attr("transient").loc, "@transient is for fields of a @persisted entity")
        if fd.attr("item") and not fd.attr("keyed"):
            raise SchemaError(fd.attr("item").loc, "@item is for @keyed fields")
        if fd.attr("keyed"):
            form = "keyed"
            if not fd.attr("item") and not fd.name.endswith("s"):
                raise SchemaError(fd.loc, f"'{fd.name}' does not end in 's': give its item name with @item(\"...\")")
        elif fd.attr("ordered"):
            form = "ordered"
        elif fd.type.name == "Option":
            form = "nullable"
        else:
            form = "plain"
        ef = EntityField(fd, form)
        held = entity_of(fd.type) if form == "plain" else (entity_of(fd.type.args[1]) if form == "keyed" else None)
        if held is None and mentions_entity(fd.type):
            raise SchemaError(fd.loc, "an entity is held by a field of its type or in a @keyed map, nothing else")
        if held is not None:
            child = by_entity[held.name]
            if child.parent is not None:
                other = child.parent[0].entity.name + "." + child.parent[1].field.name
                raise SchemaError(fd.loc, f"entity {held.name} is already held by {other}")
            child.parent = (k, ef)
            ef.child = child
        k.fields.append(ef)


def fill_subtree(k: Kind, seen: set[str]) -> list[Kind]:
    if k.name in seen:
        raise SchemaError(k.entity.loc, f"entity {k.entity.name} holds itself")
    seen.add(k.name)
    k.subtree = [k]
    for ef in k.fields:
        if ef.child:
            k.subtree += fill_subtree(ef.child, seen)
    return k.subtree


def check_scope_ids(kinds: list[Kind]) -> None:
    """Every scope record holds the ids of the keyed maps on its entity's path."""
    for k in kinds:
        have = {f.name for f in k.scope_record.fields}
        node: Optional[Kind] = k
        while node is not None and node.parent is not None:
            parent, ef = node.parent
            if ef.form == "keyed" and node.id_member not in have:
                raise SchemaError(k.scope_record.loc,
                                  f"{k.scope_record.name} lacks {node.id_member}, the key of {parent.entity.name}.{ef.field.name}")
            node = parent


def patch_record(k: Kind) -> Record:
    e = k.entity
    rec = Record(e.name + "Patch", [Attr("patch", [], e.loc)], e.loc, e.namespace,
                 doc=f"A change of {e.name}: every key absent or empty unless the patch sets it.")

    def key(ef: EntityField, suffix: str, t: TypeRef) -> None:
        fd = ef.field
        cpp = fd.cpp_name if not suffix else fd.name + suffix
        pf = synthetic_field(fd.name + suffix, t, fd.loc, cpp, fd.wire + suffix)
        ef.keys.append(Key(suffix, pf))
        rec.fields.append(pf)

    for ef in k.fields:
        t, loc = ef.field.type, ef.field.loc
        if ef.form == "keyed":
            key(ef, "", ref("Option", None, loc, [t]))
            key(ef, "_minsert", t)
            key(ef, "_mremove", ref("Vec", None, loc, [ref("String", None, loc)]))
        elif ef.form == "ordered":
            elem = t.args[0]
            key(ef, "_linsert", ref("Vec", None, loc, [ref("()", None, loc, [ref("u32", None, loc), elem])]))
            key(ef, "_lremove", ref("Vec", None, loc, [ref("u32", None, loc)]))
            key(ef, "_lappend", ref("Vec", None, loc, [elem]))
            key(ef, "", ref("Option", None, loc, [t]))
        else:
            key(ef, "", ref("Option", None, loc, [t]))
    return rec


def top_file(model: Model, store: Store) -> Optional[SchemaFile]:
    """The named file that sees every entity and that no other named file includes."""
    named = model.named
    included = {t for f in named for t, _ in f.includes}
    entity_files = {k.entity.file.path for k in store.kinds}
    tops = [f for f in named if f.path not in included and entity_files <= visible_files(model, f)]
    if len(tops) > 1:
        raise SchemaError(None, "several schemas include the whole store model: "
                          + ", ".join(os.path.basename(f.path) for f in tops))
    if not tops and any(f.path in entity_files for f in named):
        raise SchemaError(None, "no schema of this call includes the whole store model")
    return tops[0] if tops else None


# ------------------------------------------------------------------------------------------
# Contributions to the records' headers.


def prepare(model: Model) -> None:
    store = analyse(model)
    if store is None:
        return
    top_file(model, store)  # refused early when ambiguous
    for k in store.kinds:
        f = k.entity.file
        e = k.entity
        forward = [(e.namespace, f"struct {k.patch.name};"), (e.namespace, "struct GenericPatch;")]
        for fwd in forward:
            if fwd not in f.extra_forward:
                f.extra_forward.append(fwd)
        if any(ef.form == "ordered" for ef in k.fields):
            e.extra_members += [
                f"// Applies a patch to this {e.name} and returns its inverse. A list position out of",
                "// range throws tavmir_store_core::patch::PatchError and changes nothing.",
            ]
        else:
            e.extra_members.append(f"// Applies a patch to this {e.name} and returns its inverse.")
        e.extra_members += [
            f"{k.patch.name} apply_patch(const {k.patch.name}& p);",
            "// Applies a patch to this entity or to the one below it that the patch's kind and",
            "// scope name; the inverse, or none when the patch reaches no entity.",
            "std::optional<GenericPatch> apply_generic_patch(const GenericPatch& patch);",
        ]
    s = store.scope
    s.extra_members.append("// The id of that name, for the variants that carry one; null for the others.")
    for m in store.id_members:
        s.extra_members.append(f"const std::string* {m}() const;")


# ------------------------------------------------------------------------------------------
# Writing.


def header_of(include_of: dict[str, str], f: SchemaFile, suffix: str) -> str:
    base = include_of[f.path]
    return base[: -len(".hpp")] + suffix + ".hpp"


def item_name(ef: EntityField) -> str:
    item = ef.field.attr("item")
    return item.args[0] if item else ef.field.name[:-1]


class Writer:
    def __init__(self, model: Model, store: Store, include_of: dict[str, str]):
        self.model = model
        self.store = store
        self.include_of = include_of
        self.debug = "debug" in model.emitters

    def declares(self, decls: list[Decl]) -> str:
        out = []
        for d in decls:
            out.append(f"TAVMIR_SERDE_DECLARE({d.qualified});\n")
            if self.debug:
                out.append(f"TAVMIR_DEBUG_DECLARE({d.qualified});\n")
        return "".join(out)

    # -- header -----------------------------------------------------------------------------

    def header(self, f: SchemaFile, kinds: list[Kind], top: bool) -> str:
        st = self.store
        out = [HEADER_NOTE.format(source=os.path.basename(f.path)), "#pragma once\n\n"]
        out.append("#include <array>\n#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>\n"
                   "#include <string_view>\n#include <utility>\n#include <variant>\n#include <vector>\n\n")
        out.append('#include "tavmir_serde/model.hpp"\n')
        if self.debug:
            out.append('#include "tavmir_serde/debug.hpp"\n')
        out.append('#include "tavmir_store_core/patch.hpp"\n')
        out.append(f'#include "{self.include_of[f.path]}"\n')
        if top:
            for sf in self.model.named:
                if sf is not f and any(k.entity.file is sf for k in st.kinds):
                    out.append(f'#include "{header_of(self.include_of, sf, "_store")}"\n')
        out.append(f"\nnamespace {st.namespace} {{\n\n")
        h = emit_cpp.HeaderEmitter(self.model, f, self.include_of)
        for k in kinds:
            h.record(k.patch)
            h.w("\n")
        out.append("".join(h.out))
        if kinds:
            out.append("struct GenericPatch;\n\n")
            out.append("// The builder of a patch record, for the reducers (one specialization per entity).\n")
            out.append("template <class Patch>\nclass PatchBuilder;\n\n")
            for k in kinds:
                out.append(self.builder_class(k))
        if top:
            out.append(self.top_declarations(f))
        out.append(f"}}  // namespace {st.namespace}\n\n")
        out.append(self.declares([k.patch for k in kinds]))
        if top:
            out.append(self.declares([st.patch_kind, st.generic_patch]))
        return "".join(out)

    def builder_class(self, k: Kind) -> str:
        e, p, sc = k.entity.name, k.patch.name, k.scope_record.name
        names = CppNames(self.store.namespace)
        default_ids = " = {}" if not k.scope_record.fields else ""
        lines = [
            f"// Builds a {p} for a reducer and pushes it with the scope of its {e}.",
            "template <>",
            f"class PatchBuilder<{p}> {{",
            " public:",
            f"  PatchBuilder(const {e}& current, {sc} ids{default_ids});",
            "",
            "  // The patch under construction, for the keys that reducers set directly.",
            f"  {p}& patch();",
        ]
        for ef in k.fields:
            fd = ef.field
            t = names.type(fd.type)
            lines.append(f"  void set_{fd.name}({t} value);")
            if ef.form == "keyed":
                item = item_name(ef)
                value = names.type(fd.type.args[1])
                lines.append(f"  void insert_{item}(std::string id, {value} record);")
                lines.append(f"  void remove_{item}(std::string id);")
        lines += [
            "  // Appends the patch with its scope; the builder is used up.",
            "  void push_into(std::vector<GenericPatch>& patches);",
            "",
            " private:",
            f"  tavmir_store_core::patch::PatchSlot<{p}> slot_;",
        ]
        if any(ef.form == "keyed" for ef in k.fields):
            lines.append(f"  const {e}& current_;  // as it was before the command; read by the removals")
        lines += [f"  {sc} ids_;", "};", "", ""]
        return "\n".join(lines)

    def top_declarations(self, f: SchemaFile) -> str:
        st = self.store
        out = ["// The kinds of store entity, in the order of the variants of Scope and of PatchKind.\n",
               "enum class EntityKind : std::uint8_t {\n"]
        out.extend(f"  {k.name},\n" for k in st.kinds)
        out.append("};\n\n")
        names = ",\n    ".join(cpp_string(k.name) for k in st.kinds)
        out.append(f"inline constexpr std::array<std::string_view, {len(st.kinds)}> entity_kind_names{{\n    {names}}};\n\n")
        h = emit_cpp.HeaderEmitter(self.model, f, self.include_of)
        h.enum(st.patch_kind)
        h.w("\n")
        h.record(st.generic_patch)
        out.append("".join(h.out))
        out.append("\ninline EntityKind entity_kind(const PatchKind& kind) { return EntityKind(kind.value.index()); }\n")
        out.append("inline EntityKind entity_kind(const Scope& scope) { return EntityKind(scope.value.index()); }\n")
        out.append(f"static_assert(std::variant_size_v<PatchKind::Variant> == {len(st.kinds)} &&\n"
                   f"              std::variant_size_v<Scope::Variant> == {len(st.kinds)});\n\n")
        return "".join(out)

    # -- source -----------------------------------------------------------------------------

    def source(self, f: SchemaFile, kinds: list[Kind], top: Optional[SchemaFile],
               scope: bool) -> dict[str, Optional[str]]:
        """The sources of `f`'s store machinery, split into parts (emit_cpp.split_source): the
        readers, writers and debug forms of its patch records first, then every entity's
        patch application, routing and builder, then the parts of the top and of Scope.
        None (no file) when `f` declares no store entity and not Scope."""
        st = self.store
        stem = f"{f.stem}_store"
        if not kinds and top is not f and not scope:
            return {emit_cpp.part_name(stem, 0): None}
        prelude = [HEADER_NOTE.format(source=os.path.basename(f.path))]
        prelude.append(f'#include "{header_of(self.include_of, f, "_store")}"\n\n')
        prelude.append("#include <optional>\n#include <string>\n#include <utility>\n#include <variant>\n"
                       "#include <vector>\n\n")
        if kinds and top is not f:
            prelude.append(f'#include "{header_of(self.include_of, top, "_store")}"\n')
        decls = [k.patch for k in kinds]
        if top is f:
            decls += [st.patch_kind, st.generic_patch]
        if decls:
            prelude.append('#include "tavmir_serde/define.hpp"\n#include "tavmir_store_core/patch.hpp"\n\n')
            prelude.append("using tavmir_serde::VariantKind;\n\n")
        chunks = []
        # The readers, writers and debug forms of the patch records, a few to a chunk.
        for i in range(0, len(decls), STORE_DECLS_PER_CHUNK):
            part = decls[i:i + STORE_DECLS_PER_CHUNK]
            text = emit_cpp.serde_definitions(part) + "\n"
            if self.debug:
                text += emit_debug.definitions(part)
            chunks.append(text)

        def in_namespace(body: str, patch_alias: bool) -> str:
            alias = "namespace patch = tavmir_store_core::patch;\n\n" if patch_alias else ""
            return f"namespace {st.namespace} {{\n\n{alias}{body}}}  // namespace {st.namespace}\n"

        for k in kinds:
            chunks.append(in_namespace(f"// {'-' * 86} {k.entity.name}\n\n" + self.apply_patch(k)
                                       + self.router(k) + self.builder_definitions(k), True))
        tail = ""
        if top is f:
            tail += ("PatchKind::~PatchKind() = default;\n"
                     "PatchKind::PatchKind(const PatchKind&) = default;\n"
                     "PatchKind::PatchKind(PatchKind&&) noexcept = default;\n"
                     "PatchKind& PatchKind::operator=(const PatchKind&) = default;\n"
                     "PatchKind& PatchKind::operator=(PatchKind&&) noexcept = default;\n\n")
            tail += self.touches_persisted_project()
        if scope:
            tail += self.scope_accessors()
        if tail:
            chunks.append(in_namespace(tail, False))
        return emit_cpp.split_source(stem, "".join(prelude), chunks, STORE_CHUNKS_PER_PART)

    def apply_patch(self, k: Kind) -> str:
        e, p = k.entity.name, k.patch.name
        names = CppNames(self.store.namespace)
        out = [f"{p} {e}::apply_patch(const {p}& p) {{\n"]
        lists = [ef for ef in k.fields if ef.form == "ordered"]
        for ef in lists:
            fd, key = ef.field, ef.key
            elem = names.type(fd.type.args[0])
            out.append(f"  const patch::ListKeys<{elem}> {fd.name}_keys{{\n"
                       f"      {cpp_string(fd.wire)}, p.{key['_linsert'].cpp_name}, p.{key['_lremove'].cpp_name}, "
                       f"p.{key['_lappend'].cpp_name}, p.{key[''].cpp_name}}};\n")
        if lists:
            out.append("  // Every list position is checked before anything changes.\n")
            for ef in lists:
                out.append(f"  patch::check_list({ef.field.cpp_name}, {ef.field.name}_keys);\n")
            out.append("\n")
        out.append(f"  {p} inverse;\n")
        for ef in k.fields:
            fd, key = ef.field, ef.key
            if ef.form in ("plain", "nullable"):
                c = key[""].cpp_name
                out.append(f"  patch::apply_replace({fd.cpp_name}, p.{c}, inverse.{c});\n")
            elif ef.form == "keyed":
                w, i, r = key[""].cpp_name, key["_minsert"].cpp_name, key["_mremove"].cpp_name
                out.append(f"  patch::apply_map({fd.cpp_name}, {{p.{w}, p.{i}, p.{r}}},\n"
                           f"                  {{inverse.{w}, inverse.{i}, inverse.{r}}});\n")
            else:
                ins, rem, app, w = (key[s].cpp_name for s in ("_linsert", "_lremove", "_lappend", ""))
                out.append(f"  patch::apply_list({fd.cpp_name}, {fd.name}_keys,\n"
                           f"                   {{inverse.{ins}, inverse.{rem}, inverse.{app}, inverse.{w}}});\n")
        out.append("  return inverse;\n}\n\n")
        return "".join(out)

    def router(self, k: Kind) -> str:
        e, p = k.entity.name, k.patch.name
        out = [f"std::optional<GenericPatch> {e}::apply_generic_patch(const GenericPatch& patch) {{\n",
               "  switch (entity_kind(patch.kind)) {\n",
               f"    case EntityKind::{k.name}: {{\n",
               f"      const {p}& own = *std::get<PatchKind::{k.name}>(patch.kind.value).value;\n",
               f"      return GenericPatch{{PatchKind::{k.name}{{apply_patch(own)}}, patch.scope}};\n",
               "    }\n"]
        for ef in k.fields:
            child = ef.child
            if child is None:
                continue
            for sub in child.subtree:
                out.append(f"    case EntityKind::{sub.name}:\n")
            if ef.form == "keyed":
                out.append(f"      return patch::route_to_entry({ef.field.cpp_name}, patch.scope.{child.id_member}(), patch);\n")
            else:
                out.append(f"      return {ef.field.cpp_name}.apply_generic_patch(patch);\n")
        out.append("    default:\n      return std::nullopt;\n  }\n}\n\n")
        return "".join(out)

    def builder_definitions(self, k: Kind) -> str:
        e, p, sc = k.entity.name, k.patch.name, k.scope_record.name
        names = CppNames(self.store.namespace)
        b = f"PatchBuilder<{p}>"
        keyed = any(ef.form == "keyed" for ef in k.fields)
        if keyed:
            out = [f"{b}::PatchBuilder(const {e}& current, {sc} ids) : current_(current), ids_(std::move(ids)) {{}}\n\n"]
        else:
            out = [f"{b}::PatchBuilder(const {e}&, {sc} ids) : ids_(std::move(ids)) {{}}\n\n"]
        out.append(f"{p}& {b}::patch() {{ return slot_.get(); }}\n\n")
        for ef in k.fields:
            fd, key = ef.field, ef.key
            t = names.type(fd.type)
            member = key[""].cpp_name
            value = "value" if emit_cpp.is_scalar(fd.type) else "std::move(value)"
            if ef.form == "nullable":
                out.append(f"void {b}::set_{fd.name}({t} value) {{ slot_.get().{member}.emplace({value}); }}\n")
            else:
                out.append(f"void {b}::set_{fd.name}({t} value) {{ slot_.get().{member} = {value}; }}\n")
            if ef.form == "keyed":
                item = item_name(ef)
                value = names.type(fd.type.args[1])
                ins, rem = key["_minsert"].cpp_name, key["_mremove"].cpp_name
                out.append(f"void {b}::insert_{item}(std::string id, {value} record) {{\n"
                           f"  patch::insert_entry(slot_.get().{ins}, std::move(id), std::move(record));\n}}\n")
                out.append(f"void {b}::remove_{item}(std::string id) {{\n"
                           f"  patch::remove_entry(current_.{fd.cpp_name}, slot_.get().{rem}, std::move(id));\n}}\n")
        out.append(f"\nvoid {b}::push_into(std::vector<GenericPatch>& patches) {{\n"
                   f"  {p} taken = slot_.take();\n"
                   f"  patches.push_back(GenericPatch{{PatchKind::{k.name}{{std::move(taken)}}, "
                   f"Scope::{k.name}{{std::move(ids_)}}}});\n"
                   "}\n\n")
        return "".join(out)

    def touches_persisted_project(self) -> str:
        st = self.store
        out = ["// " + "-" * 86 + "\n\n",
               "bool GenericPatch::touches_persisted_project() const {\n",
               "  switch (entity_kind(kind)) {\n"]
        for k in st.kinds:
            if k.entity.attr("persisted") is None:
                continue
            tests = []
            for ef in k.fields:
                if ef.field.attr("transient"):
                    continue
                for key in ef.keys:
                    c = key.field.cpp_name
                    tests.append(f"p.{c}.has_value()" if key.suffix == "" else f"!p.{c}.empty()")
            out.append(f"    case EntityKind::{k.name}: {{\n")
            out.append(f"      const {k.patch.name}& p = *std::get<PatchKind::{k.name}>(kind.value).value;\n")
            out.append("      return " + (" ||\n             ".join(tests) if tests else "false") + ";\n")
            out.append("    }\n")
        out.append("    default:\n      return false;\n  }\n}\n\n")
        return "".join(out)

    def scope_accessors(self) -> str:
        out = ["// " + "-" * 86 + " Scope\n\n"]
        for m in self.store.id_members:
            out.append(f"const std::string* Scope::{m}() const {{\n")
            for k in self.store.kinds:
                if any(fd.name == m for fd in k.scope_record.fields):
                    out.append(f"  if (const auto* s = std::get_if<{k.name}>(&value)) return &s->value.{m};\n")
            out.append("  return nullptr;\n}\n\n")
        return "".join(out)


def emit(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, str]:
    store = analyse(model)
    hpp, cpp = f"{f.stem}_store.hpp", f"{f.stem}_store.cpp"
    note = HEADER_NOTE.format(source=os.path.basename(f.path))
    if store is None:
        empty = f"// The schemas of this call declare no store entity.\n"
        return {hpp: note + "#pragma once\n\n" + empty, cpp: None}
    top = top_file(model, store)
    kinds = [k for k in store.kinds if k.entity.file is f]
    scope = store.scope.file is f
    w = Writer(model, store, include_of)
    if kinds or f is top or scope:
        header = w.header(f, kinds, f is top)
    else:
        header = note + "#pragma once\n\n" + f"// {os.path.basename(f.path)} declares no store entity.\n"
    return {hpp: header, **w.source(f, kinds, top, scope)}
