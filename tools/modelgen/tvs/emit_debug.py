"""The debug emitter: the debug form (tavmir_serde/debug.hpp) of every record and enum of a
schema file, the text that log lines show for a value.

Its prepare step declares Debug<T> in the file's header, beside Serde<T>; the definitions go
to <stem>_debug.cpp. Names are those of the schema (a field named like a C++ keyword prints
under its schema name, not the C++ one); a `@secret` field shows its name and a fixed
placeholder, never its value. Extern types bring their own Debug<T>.
"""

from __future__ import annotations

import os

from .ast import Decl, Enum, Extern, Model, Record, SchemaFile
from .emit_cpp import HEADER_NOTE, cpp_string, ordered_decls, split_source

# The debug forms are cheaper to compile than the readers and writers: more per part.
DEBUG_DEFINITIONS_PER_PART = 64


def prepare(model: Model) -> None:
    for f in model.files.values():
        decls = [d for d in f.decls if not isinstance(d, Extern)]
        if not decls:
            continue
        f.extra_includes.append("tavmir_serde/debug.hpp")
        for d in decls:
            declare(d)


def declare(d: Decl) -> None:
    d.extra_after.append(f"TAVMIR_DEBUG_DECLARE({d.qualified});")


def signature(d: Decl, uses_value: bool = True) -> str:
    q = d.qualified
    return f"void tavmir_serde::Debug<{q}>::fmt(std::string& out, const {q}&{' v' if uses_value else ''})"


def fields_chain(head: str, fields, access: str, indent: str) -> str:
    """`debug::Struct(out, "Name").field("a", v.a)...finish();` over the given fields."""
    lines = [f"{indent}debug::Struct(out, {cpp_string(head)})"]
    for fd in fields:
        if fd.attr("secret"):
            lines.append(f"{indent}    .hidden({cpp_string(fd.name)})")
        else:
            lines.append(f"{indent}    .field({cpp_string(fd.name)}, {access}{fd.cpp_name})")
    lines.append(f"{indent}    .finish();")
    return "\n".join(lines) + "\n"


def all_secret(fields) -> bool:
    """Every field hidden: the value itself is not read."""
    return bool(fields) and all(fd.attr("secret") for fd in fields)


def record(r: Record) -> str:
    if r.newtype:
        return (f"{signature(r)} {{\n"
                f"  debug::Tuple(out, {cpp_string(r.name)}).field(v.value).finish();\n}}\n")
    if not r.fields:
        return f"{signature(r, False)} {{ out.append({cpp_string(r.name)}); }}\n"
    return f"{signature(r, not all_secret(r.fields))} {{\n{fields_chain(r.name, r.fields, 'v.', '  ')}}}\n"


def enum(e: Enum) -> str:
    if not e.variants:
        # No value of it can be made: the name alone, and no table to index.
        return f"{signature(e, False)} {{ out.append({cpp_string(e.name)}); }}\n"
    if e.unit_only:
        names = ", ".join(cpp_string(v.name) for v in e.variants)
        return (f"{signature(e)} {{\n"
                f"  static constexpr std::string_view names[] = {{{names}}};\n"
                f"  out.append(names[static_cast<std::size_t>(v)]);\n}}\n")
    out = [f"{signature(e)} {{\n  using E = {e.qualified};\n"]
    if e.boxed:
        out.append("  switch (v.index()) {\n")
        for i, v in enumerate(e.variants):
            out.append(f"    case {i}:\n")
            if v.kind == "unit" or not v.fields:
                out.append(f"      out.append({cpp_string(v.name)});\n      return;\n")
                continue
            if all_secret(v.fields):
                out.append(f"      if (v.holds<E::{v.name}>()) {{\n")
            else:
                out.append(f"      if (const auto* x = v.get_if<E::{v.name}>()) {{\n")
            out.append(fields_chain(v.name, v.fields, "x->", "        "))
            out.append("      }\n      return;\n")
        out.append("  }\n}\n")
        return "".join(out)
    for i, v in enumerate(e.variants):
        keyword = "if" if i == 0 else "} else if"
        if v.kind == "unit" or (v.kind == "struct" and not v.fields):
            out.append(f"  {keyword} (std::holds_alternative<E::{v.name}>(v.value)) {{\n")
            out.append(f"    out.append({cpp_string(v.name)});\n")
            continue
        if v.kind == "struct" and all_secret(v.fields):
            out.append(f"  {keyword} (std::holds_alternative<E::{v.name}>(v.value)) {{\n")
        else:
            out.append(f"  {keyword} (const auto* x = std::get_if<E::{v.name}>(&v.value)) {{\n")
        if v.kind == "struct":
            out.append(fields_chain(v.name, v.fields, "x->", "    "))
        else:
            members = ["value"] if v.kind == "newtype" else [f"_{k}" for k in range(len(v.types))]
            chain = "".join(f".field(x->{m})" for m in members)
            out.append(f"    debug::Tuple(out, {cpp_string(v.name)}){chain}.finish();\n")
    out.append("  }\n}\n")
    return "".join(out)


def definitions(decls: list[Decl]) -> str:
    """The Debug<T>::fmt definitions of records and enums (the source that holds them
    includes the types' header, which includes tavmir_serde/debug.hpp)."""
    out = []
    for d in decls:
        out.append(record(d) if isinstance(d, Record) else enum(d))
        out.append("\n")
    return "".join(out)


def emit(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, str]:
    header_include = f"{prefix}/{f.stem}.hpp" if prefix else f"{f.stem}.hpp"
    prelude = (HEADER_NOTE.format(source=os.path.basename(f.path))
               + f'#include "{header_include}"\n\n#include <cstddef>\n#include <string>\n'
               + "#include <string_view>\n#include <variant>\n\n")
    decls = ordered_decls(f)
    if any(isinstance(d, Enum) and d.boxed for d in decls):
        prelude = prelude.replace(f'"{header_include}"', f'"{header_include[: -len(".hpp")]}_variants.hpp"')
    # A schema without records or enums gets no source (split_source: None).
    chunks = [definitions([d]) for d in decls]
    return split_source(f"{f.stem}_debug", prelude, chunks, DEBUG_DEFINITIONS_PER_PART)
