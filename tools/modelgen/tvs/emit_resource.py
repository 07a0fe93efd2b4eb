"""The resource emitter: the C++ of the `tavmir` scheme's resources (SCHEMA.md, "Resources").

Files, per schema file that declares `resources` or `files`:
- <stem>_resources.hpp: per resource a struct with its tag, its answer's content type, its
  path parameters and `from(request)`, which takes them from a request; per group an enum
  class of its resources and the function that finds one by its tag; per `files` table a
  struct with its mode and its extensions' content types;
- <stem>_resources.cpp: `from` and the tag lookups.
A schema without either gets neither. The types of the resource services are those of
tavmir_window/resource.hpp.
"""

from __future__ import annotations

from typing import Optional

from .ast import Model, SchemaFile
from .emit_cpp import HEADER_NOTE, comment, cpp_string
from .emit_store import snake
from .resources import FileTypes, Resource, ResourceGroup

RESOURCE_HEADER = "tavmir_window/resource.hpp"
RESOURCE = "::tavmir_window::resource"


def function_of(g: ResourceGroup) -> str:
    """The tag lookup of a group: `media_resource` for MediaResource."""
    return snake(g.name)


def _namespaced(f: SchemaFile, write) -> list[str]:
    out: list[str] = []
    ns = None
    for d in f.resources:
        if d.namespace != ns:
            if ns:
                out.append(f"\n}}  // namespace {ns}\n")
            out.append(f"\nnamespace {d.namespace} {{\n" if d.namespace else "\n")
            ns = d.namespace
        out.extend(write(d))
    if ns:
        out.append(f"\n}}  // namespace {ns}\n")
    return out


def _resource_struct(r: Resource) -> list[str]:
    out = ["\n", comment(r.doc, "")]
    out.append(f'// "{r.path}", answered as {r.content_type}.\n')
    out.append(f"struct {r.name} {{\n")
    out.append(f"  static constexpr std::string_view kTag = {cpp_string(r.tag)};\n")
    out.append(f"  static constexpr std::string_view kContentType = {cpp_string(r.content_type)};\n")
    for p in r.params:
        out.append(comment(p.doc, "  "))
        cpp = "std::optional<std::string>" if p.type.name == "Option" else "std::string"
        out.append(f"  {cpp} {p.cpp_name};\n")
    if any(p.type.name != "Option" for p in r.params):
        out.append("\n  // The request's parameters in order (any after them are not read); the first one missing\n"
                   "  // is a bad request \"Missing '<name>' parameter\".\n")
    else:
        out.append("\n  // The request's parameters in order (any after them are not read).\n")
    out.append(f"  static {r.name} from(const {RESOURCE}::ResourceRequest& request);\n}};\n")
    return out


def _header_decl(d) -> list[str]:
    if isinstance(d, FileTypes):
        out = ["\n", comment(d.doc, "")]
        out.append(f"struct {d.name} {{\n")
        out.append(f"  static constexpr std::string_view kMode = {cpp_string(d.mode)};\n")
        out.append("  // The content type of each extension, in lower case.\n")
        out.append(f"  static constexpr std::array<std::pair<std::string_view, std::string_view>, {len(d.types)}> "
                   "kTypes = {{\n")
        for ext, s in d.types.items():
            out.append(f"      {{{cpp_string(ext)}, {cpp_string(s.text)}}},\n")
        out.append("  }};\n};\n")
        return out
    out: list[str] = []
    for r in d.resources:
        out.extend(_resource_struct(r))
    out.append("\n" + comment(d.doc, ""))
    out.append(f"enum class {d.name} {{ {', '.join(r.name for r in d.resources)} }};\n")
    out.append(f"// The resource of {d.name} that `tag` names; none for any other tag.\n")
    out.append(f"std::optional<{d.name}> {function_of(d)}(std::string_view tag);\n")
    return out


def _source_decl(d) -> list[str]:
    if isinstance(d, FileTypes):
        return []
    out: list[str] = []
    for r in d.resources:
        out.append(f"\n{r.name} {r.name}::from(const {RESOURCE}::ResourceRequest& request) {{\n")
        out.append(f"  {r.name} out;\n" if r.params else "  (void)request;\n")
        for i, p in enumerate(r.params):
            if p.type.name == "Option":
                out.append(f"  if (request.params.size() > {i}) out.{p.cpp_name} = request.params[{i}];\n")
            else:
                message = cpp_string(f"Missing '{p.name}' parameter")
                missing = "request.params.empty()" if i == 0 else f"request.params.size() < {i + 1}"
                out.append(f"  if ({missing}) throw {RESOURCE}::ResourceError::bad_request({message});\n")
                out.append(f"  out.{p.cpp_name} = request.params[{i}];\n")
        out.append("  return out;\n}\n" if r.params else f"  return {r.name}{{}};\n}}\n")
    out.append(f"\nstd::optional<{d.name}> {function_of(d)}(std::string_view tag) {{\n")
    for r in d.resources:
        out.append(f"  if (tag == {r.name}::kTag) return {d.name}::{r.name};\n")
    out.append("  return std::nullopt;\n}\n")
    return out


def emit(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, Optional[str]]:
    if not f.resources:
        return {}
    name = f"{f.stem}_resources"
    header_include = f"{prefix}/{name}.hpp" if prefix else f"{name}.hpp"
    src = HEADER_NOTE.format(source=f.path.rsplit("/", 1)[-1])
    header = [src, "#pragma once\n\n"]
    header += [f"#include <{h}>\n" for h in ("array", "optional", "string", "string_view", "utility")]
    header.append(f'\n#include "{RESOURCE_HEADER}"\n')
    header += _namespaced(f, _header_decl)
    source = [src, f'#include "{header_include}"\n']
    groups = [d for d in f.resources if isinstance(d, ResourceGroup)]
    files = {f"{name}.hpp": "".join(header)}
    if groups:
        files[f"{name}.cpp"] = "".join(source + _namespaced(f, _source_decl))
    return files
