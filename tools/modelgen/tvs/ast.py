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
    # The headers that its `@member` and `@holds` texts name.
    member_headers: list[str] = field(default_factory=list)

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
class Request:
    """One request of an interface: a unit request, a struct request with its fields, or a
    request that is a declared type itself (`Name(T)`); with the type of its reply, if any."""

    name: str
    kind: str  # "unit", "struct", "type"
    fields: list[Field]
    type: Optional[TypeRef]  # kind "type"
    reply: Optional[TypeRef]
    attrs: list[Attr]
    loc: Loc
    doc: str = ""
    comment: str = ""
    # `-> ()`: an answer that carries no value.
    acknowledged: bool = False
    # Resolved: the member function of the actor and the method of the handle.
    method: str = ""

    @property
    def answered(self) -> bool:
        """Whether the request carries a reply channel."""
        return self.reply is not None or self.acknowledged

    def attr(self, name: str) -> Optional[Attr]:
        return next((a for a in self.attrs if a.name == name), None)


@dataclass
class Interface(Decl):
    """`interface Name { requests }`: an actor's (or a service's) requests, from which the
    interface emitter writes the request variant, the handle and the dispatcher; or `events
    Name { events }`: what an actor broadcasts, the variant and the dispatcher only."""

    requests: list[Request] = field(default_factory=list)
    events: bool = False
    # Resolved:
    request_name: str = ""
    handle_name: str = ""


@dataclass
class Setting:
    """One `key: value` line of a service or task declaration."""

    key: str
    kind: str  # "type", "number", "string", "word", "call", "pair"
    text: str  # the word, the string, the number's digits; a call's function
    loc: Loc
    type: Optional[TypeRef] = None  # kind "type"
    number: int = 0  # kind "number": with its unit applied
    args: list = field(default_factory=list)  # kind "call": the dotted member; "pair": two numbers


@dataclass
class Service(Decl):
    """`service Name "wire name" { settings }`: a kind of service process."""

    wire: str = ""
    settings: dict[str, Setting] = field(default_factory=dict)


@dataclass
class TaskKind(Decl):
    """`task Name "kind name" { settings }`: a task kind of the kind table."""

    wire: str = ""
    settings: dict[str, Setting] = field(default_factory=dict)


@dataclass
class SchemaFile:
    path: str  # absolute
    decls: list[Decl] = field(default_factory=list)
    # Declarations that are not types (the C++ and debug emitters do not see them).
    interfaces: list[Interface] = field(default_factory=list)
    services: list[Service] = field(default_factory=list)
    tasks: list[TaskKind] = field(default_factory=list)
    resources: list = field(default_factory=list)  # the scheme's resources (tvs/resources.py)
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
    others: dict[str, Decl] = field(default_factory=dict)  # interfaces, services, task kinds
    named: list[SchemaFile] = field(default_factory=list)  # the files to emit
    emitters: list[str] = field(default_factory=list)  # the emitters of this run, by name
    inputs: list[str] = field(default_factory=list)  # files besides the schemas that emitters read
