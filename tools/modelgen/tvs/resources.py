"""The `tavmir` scheme's resources in the schema (SCHEMA.md, "Resources"): the `resources`
groups of mode `resource`, each resource with its tag, its path parameters and the content
type of its answer, and the `files` table of mode `app` (content types by extension).

Parsed here, beside the parser (which calls `parse`), and checked by `resolve`; the `resource`
emitter writes their C++, the `protocol` emitter their reference.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional

from .ast import Attr, Decl, Field, Loc, SchemaError, Setting


@dataclass
class Resource:
    """One resource of a group: `Name "tag" { parameters } -> "content type"`."""

    name: str
    tag: str
    params: list[Field]
    content_type: str
    attrs: list[Attr]
    loc: Loc
    doc: str = ""
    comment: str = ""

    def attr(self, name: str) -> Optional[Attr]:
        return next((a for a in self.attrs if a.name == name), None)

    @property
    def path(self) -> str:
        """The request's path as a page writes it: "thumbnail/<project_id>/<id>[/<seconds>]"."""
        text = self.tag
        for p in self.params:
            text += f"[/<{p.name}>]" if p.type.name == "Option" else f"/<{p.name}>"
        return text


@dataclass
class ResourceGroup(Decl):
    """`resources Name { resources }`: the resources that one resource service answers."""

    resources: list[Resource] = field(default_factory=list)


@dataclass
class FileTypes(Decl):
    """`files Name "mode" { extension: "content type" ... }`: a mode that serves files, with
    the content type of each extension."""

    mode: str = ""
    types: dict[str, Setting] = field(default_factory=dict)


def parse(p, keyword, f) -> None:
    """Parses the declaration after its keyword token (`resources` or `files`) into `f`."""
    if keyword.text == "files":
        name = p.ident("a name")
        mode = p.string("the mode in quotes")
        attrs = p.attrs()
        types = p.settings()
        attrs += p.attrs()
        d = FileTypes(name.text, attrs, name.loc, p.namespace, mode=mode.text, types=types)
    else:
        name = p.ident("a name")
        attrs = p.attrs()
        resources = _resources(p)
        attrs += p.attrs()
        d = ResourceGroup(name.text, attrs, name.loc, p.namespace, resources=resources)
    d.comment = p.comment_of(keyword, one_line_only=True)
    f.resources.append(d)


def _resources(p) -> list[Resource]:
    p.expect("{")
    out = []
    while not p.accept("}"):
        name = p.ident("a resource name")
        tag = p.string("its tag in quotes")
        attrs = p.attrs()
        params = p.fields() if p.at("{") else []
        p.expect("->")
        content_type = p.string("the content type of its answer")
        attrs += p.attrs()
        r = Resource(name.text, tag.text, params, content_type.text, attrs, name.loc)
        p.accept(",")
        r.comment = p.comment_of(name)
        out.append(r)
    return out


def _is_name(s: str) -> bool:
    import re

    return re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", s) is not None


def resolve(resolver, d) -> None:
    from .resolve import _check_attrs, _doc

    model = resolver.model
    _check_attrs(d.attrs, "resources" if isinstance(d, ResourceGroup) else "files")
    d.doc = _doc(d.attrs, d.comment)
    if isinstance(d, FileTypes):
        if not d.mode or "/" in d.mode:
            raise SchemaError(d.loc, f"a mode is one word, not \"{d.mode}\"")
        if not d.types:
            raise SchemaError(d.loc, f"files {d.name} has no extensions")
        for ext, s in d.types.items():
            if s.kind != "string" or not s.text:
                raise SchemaError(s.loc, f"'{ext}' takes a content type in quotes")
            if ext != ext.lower():
                raise SchemaError(s.loc, f"extensions are in lower case (they are matched so): '{ext}'")
        return
    if not d.resources:
        raise SchemaError(d.loc, f"resources {d.name} has none")
    # Across every group of the model: the structs share a namespace, the tags one scheme.
    tags = resolver.__dict__.setdefault("_resource_tags", {})
    names = resolver.__dict__.setdefault("_resource_names", {})
    for r in d.resources:
        _check_attrs(r.attrs, "resource")
        r.doc = _doc(r.attrs, r.comment)
        other = model.types.get(r.name) or model.others.get(r.name) or names.get(r.name)
        if other is not None:
            raise SchemaError(r.loc, f"'{r.name}' is already declared at {other.loc}")
        names[r.name] = r
        if not r.tag or "/" in r.tag or "?" in r.tag:
            raise SchemaError(r.loc, f"a tag is one piece of the path, not \"{r.tag}\"")
        if r.tag in tags:
            raise SchemaError(r.loc, f"the tag \"{r.tag}\" is also the one of {tags[r.tag].name} at {tags[r.tag].loc}")
        tags[r.tag] = r
        if not r.content_type:
            raise SchemaError(r.loc, "a resource's answer needs its content type")
        resolver._fields(r.params, None, f"{d.name}::{r.name}", "resource parameter")
        optional = False
        for fd in r.params:
            is_option = fd.type.name == "Option"
            if fd.type.name != "String" and not (is_option and fd.type.args[0].name == "String"):
                raise SchemaError(fd.type.loc, "a path parameter is a String, or an Option<String> at the end")
            if optional and not is_option:
                raise SchemaError(fd.loc, f"'{fd.name}' follows an optional parameter: only the last ones may be absent")
            optional = optional or is_option
            if fd.name in ("from", "kTag", "kContentType"):
                raise SchemaError(fd.loc, f"a parameter cannot be named '{fd.name}'")
