"""The parsed model: plain data classes, filled by the parser and completed by the resolver.

Emitters only read this model; a new emitter is a new module that walks it.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional


@dataclass(frozen=True)
class Loc:
    path: str
    line: int
    column: int

    def __str__(self) -> str:
        return f"{self.path}:{self.line}:{self.column}"


class SchemaError(Exception):
    def __init__(self, loc: Optional[Loc], message: str):
        super().__init__(f"{loc}: {message}" if loc else message)
        self.loc = loc
        self.message = message


@dataclass
class Attr:
    name: str
    args: list  # str literals
    loc: Loc


@dataclass
class TypeRef:
    """A type expression. `name` is a builtin (`Option`, `Vec`, `Map`, `Box`, `u32`, ...), the
    name of a declaration, or "()" for a pair with its two `args`."""

    name: str
    args: list[TypeRef]
    loc: Loc
    decl: Optional[object] = None  # the Record/Enum/Extern named, after resolution

    def __str__(self) -> str:
        if self.name == "()":
            return "(" + ", ".join(str(a) for a in self.args) + ")"
        if self.args:
            return self.name + "<" + ", ".join(str(a) for a in self.args) + ">"
        return self.name


@dataclass
class Field:
    name: str
    type: TypeRef
    attrs: list[Attr]
    loc: Loc
    # Resolved:
    cpp_name: str = ""
    wire: str = ""
    doc: str = ""
    comment: str = ""  # the schema's comments on it (parser); doc joins them with @doc

    def attr(self, name: str) -> Optional[Attr]:
        return next((a for a in self.attrs if a.name == name), None)


@dataclass
class Variant:
    name: str
    kind: str  # "unit", "newtype", "tuple", "struct"
    types: list[TypeRef]  # newtype and tuple payloads
    fields: list[Field]  # struct variants
    attrs: list[Attr]
    loc: Loc
    wire: str = ""
    doc: str = ""
    comment: str = ""  # the schema's comments on it (parser); doc joins them with @doc
    # `@undeclared`: a struct variant whose fields are not declared yet; reading it fails.
    undeclared: bool = False

    def attr(self, name: str) -> Optional[Attr]:
        return next((a for a in self.attrs if a.name == name), None)


@dataclass
class Decl:
    name: str
    attrs: list[Attr]
    loc: Loc
    namespace: str
    file: Optional[SchemaFile] = None
    doc: str = ""
    comment: str = ""  # the schema's comments on it (parser); doc joins them with @doc
    # Contributions of other emitters (their prepare step), written by the C++ emitter:
    # member declarations inside the type's struct, and lines after its declarations at
    # global scope.
    extra_members: list[str] = field(default_factory=list)
    extra_after: list[str] = field(default_factory=list)

    def attr(self, name: str) -> Optional[Attr]:
        return next((a for a in self.attrs if a.name == name), None)

    @property
    def qualified(self) -> str:
        return f"{self.namespace}::{self.name}" if self.namespace else self.name


@dataclass
class Record(Decl):
    fields: list[Field] = field(default_factory=list)
    entity_scope: Optional[str] = None  # `entity X scope(S)`: a store entity
    newtype: bool = False  # `record X(T)`: one field `value`, read and written as T

    @property
    def is_patch(self) -> bool:
        return self.attr("patch") is not None


@dataclass
class Enum(Decl):
    variants: list[Variant] = field(default_factory=list)
    # Resolved:
    tagging: str = ""  # "internal" or "external"
    tag: str = ""
    # Set by an emitter: the enum whose wire names this one takes, position for position
    # (PatchKind takes those of Scope).
    wire_names_of: Optional["Enum"] = None

    @property
    def unit_only(self) -> bool:
        return all(v.kind == "unit" for v in self.variants)

    @property
    def boxed(self) -> bool:
        return self.attr("boxed") is not None


@dataclass
class Extern(Decl):
    header: str = ""
    cpp: str = ""  # the C++ name; default: namespace::name


@dataclass
class SchemaFile:
    path: str  # absolute
    decls: list[Decl] = field(default_factory=list)
    includes: list[tuple[str, Loc]] = field(default_factory=list)  # absolute paths
    # Contributions of other emitters to the file's header: includes, and forward
    # declarations as (namespace, declaration).
    extra_includes: list[str] = field(default_factory=list)
    extra_forward: list[tuple[str, str]] = field(default_factory=list)

    @property
    def stem(self) -> str:
        import os

        return os.path.splitext(os.path.basename(self.path))[0]


@dataclass
class Model:
    files: dict[str, SchemaFile] = field(default_factory=dict)
    types: dict[str, Decl] = field(default_factory=dict)
    named: list[SchemaFile] = field(default_factory=list)  # the files to emit
    emitters: list[str] = field(default_factory=list)  # the emitters of this run, by name
