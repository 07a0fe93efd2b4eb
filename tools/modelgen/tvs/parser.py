"""Lexer and parser of .tvs schema files (the grammar is in SCHEMA.md)."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass

from . import resources
from .ast import (Attr, Decl, Enum, Extern, Field, Interface, Loc, Record, Request, SchemaError, SchemaFile, Service,
                  Setting, TaskKind, TypeRef, Variant)

# The units of a size in a service or task declaration.
UNITS = {"Ki": 1 << 10, "KiB": 1 << 10, "Mi": 1 << 20, "MiB": 1 << 20, "Gi": 1 << 30, "GiB": 1 << 30}


@dataclass
class Token:
    kind: str  # "ident", "string", "punct", "eof"
    text: str
    loc: Loc


_TOKEN = re.compile(
    r"""
    (?P<ws>[ \t\r\n]+)
  | (?P<comment>\#[^\n]*)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<number>-?[0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<punct>::|->|[{}()<>,:@.])
    """,
    re.VERBOSE,
)


@dataclass
class Comment:
    text: str  # without the '#' and one space after it
    own_line: bool  # nothing but blanks before it on its line


def tokenize(text: str, path: str, comments: dict[int, Comment] | None = None) -> list[Token]:
    """The tokens of `text`; its comments by line into `comments` when given."""
    tokens: list[Token] = []
    pos = 0
    line = 1
    line_start = 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        loc = Loc(path, line, pos - line_start + 1)
        if not m:
            raise SchemaError(loc, f"unexpected character {text[pos]!r}")
        kind = m.lastgroup
        s = m.group()
        if kind == "string":
            body = s[1:-1]
            if re.search(r"\\[^\"\\]", body):
                raise SchemaError(loc, "only \\\" and \\\\ escapes are allowed in strings")
            tokens.append(Token("string", re.sub(r"\\(.)", r"\1", body), loc))
        elif kind in ("ident", "punct", "number"):
            tokens.append(Token(kind, s, loc))
        elif kind == "comment" and comments is not None:
            body = s[1:]
            comments[line] = Comment(body[1:] if body.startswith(" ") else body,
                                     not text[line_start:pos].strip())
        newlines = s.count("\n")
        if newlines:
            line += newlines
            line_start = pos + s.rfind("\n") + 1
        pos = m.end()
    tokens.append(Token("eof", "", Loc(path, line, pos - line_start + 1)))
    return tokens


class Parser:
    def __init__(self, text: str, path: str):
        self.path = path
        self.comments: dict[int, Comment] = {}
        self.tokens = tokenize(text, path, self.comments)
        self.line_starts: dict[int, Token] = {}
        for t in self.tokens:
            self.line_starts.setdefault(t.loc.line, t)
        self.i = 0
        self.namespace = ""

    # -- token helpers ----------------------------------------------------------------------

    @property
    def tok(self) -> Token:
        return self.tokens[self.i]

    def next(self) -> Token:
        t = self.tokens[self.i]
        self.i += 1
        return t

    def at(self, text: str) -> bool:
        return self.tok.kind in ("punct", "ident") and self.tok.text == text

    def accept(self, text: str) -> bool:
        if self.at(text):
            self.i += 1
            return True
        return False

    def expect(self, text: str) -> Token:
        if not self.at(text):
            raise SchemaError(self.tok.loc, f"expected '{text}', found {self.describe(self.tok)}")
        return self.next()

    def ident(self, what: str = "a name") -> Token:
        if self.tok.kind != "ident":
            raise SchemaError(self.tok.loc, f"expected {what}, found {self.describe(self.tok)}")
        return self.next()

    def string(self, what: str = "a string") -> Token:
        if self.tok.kind != "string":
            raise SchemaError(self.tok.loc, f"expected {what}, found {self.describe(self.tok)}")
        return self.next()

    @staticmethod
    def describe(t: Token) -> str:
        if t.kind == "eof":
            return "the end of the file"
        if t.kind == "string":
            return f'"{t.text}"'
        return f"'{t.text}'"

    # -- comments ---------------------------------------------------------------------------
    # A comment documents what it stands on or above: the comment lines right above an item
    # (no blank line between), and a comment after the item on the item's last line when the
    # next token starts a later line. The resolver joins it with @doc into the item's doc,
    # which the emitters write into the generated headers.

    def leading_comment(self, first: Token) -> str:
        if self.line_starts.get(first.loc.line) is not first:
            return ""  # not the first on its line: the comments above are another item's
        lines = []
        line = first.loc.line - 1
        while line in self.comments and self.comments[line].own_line:
            lines.append(self.comments[line].text)
            line -= 1
        return "\n".join(reversed(lines))

    def trailing_comment(self, first: Token) -> str:
        last = self.tokens[self.i - 1]
        c = self.comments.get(last.loc.line)
        if c is None or c.own_line or self.tok.loc.line == last.loc.line:
            return ""
        return c.text

    def comment_of(self, first: Token, one_line_only: bool = False) -> str:
        """The documentation comments of the item that starts at `first` and has just been
        parsed. With one_line_only, a trailing comment counts only when the whole item is on
        one line (a declaration: a comment after its closing brace is not about it)."""
        lead = self.leading_comment(first)
        trail = ""
        if not one_line_only or self.tokens[self.i - 1].loc.line == first.loc.line:
            trail = self.trailing_comment(first)
        return "\n".join(p for p in (lead, trail) if p)

    # -- grammar ----------------------------------------------------------------------------

    def parse_file(self) -> SchemaFile:
        f = SchemaFile(path=self.path)
        while self.tok.kind != "eof":
            t = self.ident("a declaration")
            if t.text == "namespace":
                parts = [self.ident("a namespace").text]
                while self.accept("::"):
                    parts.append(self.ident("a namespace").text)
                self.namespace = "::".join(parts)
            elif t.text == "include":
                s = self.string("a schema path")
                target = os.path.normpath(os.path.join(os.path.dirname(self.path), s.text))
                f.includes.append((target, s.loc))
            elif t.text == "extern":
                name = self.ident("a type name")
                header = self.string("a header path")
                d = Extern(name.text, self.attrs(), name.loc, self.namespace, header=header.text)
                d.comment = self.comment_of(t, one_line_only=True)
                f.decls.append(d)
            elif t.text in ("record", "entity"):
                name = self.ident("a record name")
                scope = None
                if t.text == "entity":
                    scope = name.text
                    if self.accept("scope"):
                        self.expect("(")
                        scope = self.ident("a scope name").text
                        self.expect(")")
                attrs = self.attrs()
                newtype = t.text == "record" and self.at("(")
                if newtype:
                    self.expect("(")
                    fields = [Field("value", self.type(), [], name.loc)]
                    self.expect(")")
                else:
                    fields = self.fields()
                attrs += self.attrs()
                d = Record(name.text, attrs, name.loc, self.namespace, fields=fields, entity_scope=scope,
                           newtype=newtype)
                d.comment = self.comment_of(t, one_line_only=True)
                f.decls.append(d)
            elif t.text == "enum":
                name = self.ident("an enum name")
                attrs = self.attrs()
                variants = self.variants()
                attrs += self.attrs()
                d = Enum(name.text, attrs, name.loc, self.namespace, variants=variants)
                d.comment = self.comment_of(t, one_line_only=True)
                f.decls.append(d)
            elif t.text in ("interface", "events"):
                name = self.ident("an interface name" if t.text == "interface" else "an events name")
                attrs = self.attrs()
                requests = self.requests()
                attrs += self.attrs()
                d = Interface(name.text, attrs, name.loc, self.namespace, requests=requests, events=t.text == "events")
                d.comment = self.comment_of(t, one_line_only=True)
                f.interfaces.append(d)
            elif t.text in ("service", "task"):
                name = self.ident("a service name" if t.text == "service" else "a task kind name")
                wire = self.string("its name in quotes")
                attrs = self.attrs()
                settings = self.settings()
                attrs += self.attrs()
                cls = Service if t.text == "service" else TaskKind
                d = cls(name.text, attrs, name.loc, self.namespace, wire=wire.text, settings=settings)
                d.comment = self.comment_of(t, one_line_only=True)
                (f.services if t.text == "service" else f.tasks).append(d)
            elif t.text in ("resources", "files"):
                resources.parse(self, t, f)
            else:
                raise SchemaError(t.loc, f"unknown declaration '{t.text}'")
        for d in f.decls + f.interfaces + f.services + f.tasks + f.resources:
            d.file = f
        return f

    def requests(self) -> list[Request]:
        self.expect("{")
        out = []
        while not self.accept("}"):
            name = self.ident("a request name")
            attrs = self.attrs()
            kind, fields, ty = "unit", [], None
            if self.at("{"):
                kind, fields = "struct", self.fields()
            elif self.accept("("):
                kind, ty = "type", self.type()
                self.expect(")")
            reply, acknowledged = None, False
            if self.accept("->"):
                if self.at("(") and self.tokens[self.i + 1].kind == "punct" and self.tokens[self.i + 1].text == ")":
                    self.next()
                    self.next()
                    acknowledged = True
                else:
                    reply = self.type()
            attrs += self.attrs()
            r = Request(name.text, kind, fields, ty, reply, attrs, name.loc, acknowledged=acknowledged)
            self.accept(",")
            r.comment = self.comment_of(name)
            out.append(r)
        return out

    def settings(self) -> dict[str, Setting]:
        self.expect("{")
        out: dict[str, Setting] = {}
        while not self.accept("}"):
            key = self.ident("a setting")
            self.expect(":")
            if key.text in out:
                raise SchemaError(key.loc, f"'{key.text}' given twice")
            out[key.text] = self.setting(key)
            last = self.tokens[self.i - 1]
            if not self.accept(",") and not self.at("}") and self.tok.loc.line == last.loc.line:
                raise SchemaError(self.tok.loc, f"unexpected {self.describe(self.tok)} after the value of '{key.text}'")
        return out

    def setting(self, key: Token) -> Setting:
        t = self.tok
        if t.kind == "string":
            self.next()
            return Setting(key.text, "string", t.text, t.loc)
        if t.kind == "number":
            return Setting(key.text, "number", t.text, t.loc, number=self.size())
        if self.accept("("):
            first = self.size()
            self.expect(",")
            second = self.size()
            self.expect(")")
            return Setting(key.text, "pair", "", t.loc, args=[first, second])
        name = self.ident("a value")
        if self.accept("("):
            member = [self.ident("a member name").text]
            while self.accept("."):
                member.append(self.ident("a member name").text)
            self.expect(")")
            return Setting(key.text, "call", name.text, name.loc, args=member)
        self.i -= 1
        ty = self.type()
        # A type, or a bare word (true, false, a rule's name): the resolver tells by the key.
        return Setting(key.text, "type", ty.name, ty.loc, type=ty)

    def size(self) -> int:
        t = self.next()
        if t.kind != "number" or not t.text.isdigit():
            raise SchemaError(t.loc, f"expected a whole number, found {self.describe(t)}")
        n = int(t.text)
        if self.tok.kind == "ident" and self.tok.text in UNITS and self.tok.loc.line == t.loc.line:
            n *= UNITS[self.next().text]
        return n

    def attrs(self) -> list[Attr]:
        out = []
        while self.at("@"):
            at = self.next()
            name = self.ident("an attribute name")
            args = []
            if self.accept("("):
                if not self.at(")"):
                    args.append(self.attr_arg(name.text))
                    while self.accept(","):
                        args.append(self.attr_arg(name.text))
                self.expect(")")
            out.append(Attr(name.text, args, at.loc))
        return out

    def attr_arg(self, attr: str) -> str:
        # A string, a number, or a bare word (true, false, a variant name). An initial value
        # keeps the quotes of a string, so that its emitter can tell "1" from 1.
        t = self.next()
        if t.kind == "string":
            return '"' + t.text + '"' if attr == "initial" else t.text
        if t.kind in ("number", "ident"):
            return t.text
        raise SchemaError(t.loc, f"expected an attribute argument, found {t.text!r}")

    def fields(self) -> list[Field]:
        self.expect("{")
        out = []
        while not self.accept("}"):
            name = self.ident("a field name")
            self.expect(":")
            ty = self.type()
            fd = Field(name.text, ty, self.attrs(), name.loc)
            self.accept(",")
            fd.comment = self.comment_of(name)
            out.append(fd)
        return out

    def variants(self) -> list[Variant]:
        self.expect("{")
        out = []
        while not self.accept("}"):
            name = self.ident("a variant name")
            attrs = self.attrs()
            kind, types, fields = "unit", [], []
            if self.at("{"):
                kind, fields = "struct", self.fields()
            elif self.accept("("):
                types.append(self.type())
                while self.accept(","):
                    types.append(self.type())
                self.expect(")")
                kind = "newtype" if len(types) == 1 else "tuple"
            attrs += self.attrs()
            v = Variant(name.text, kind, types, fields, attrs, name.loc)
            self.accept(",")
            v.comment = self.comment_of(name)
            out.append(v)
        return out

    def type(self) -> TypeRef:
        if self.at("("):
            start = self.next()
            a = self.type()
            self.expect(",")
            b = self.type()
            self.expect(")")
            return TypeRef("()", [a, b], start.loc)
        name = self.ident("a type")
        args = []
        if self.accept("<"):
            args.append(self.type())
            while self.accept(","):
                args.append(self.type())
            self.expect(">")
        return TypeRef(name.text, args, name.loc)


def parse_file(path: str) -> SchemaFile:
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    return Parser(text, path).parse_file()
