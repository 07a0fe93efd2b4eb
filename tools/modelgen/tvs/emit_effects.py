"""The effects emitter: from the `@effect`, `@check`, `@usage` and `@sender` attributes of the
variants of a boxed enum (the commands), the table of the commands' effects and the typed
visitors that call one member of a visitor per effect (SCHEMA.md, "Command effects").

Files, per schema file that declares such an enum: <stem>_effects.hpp (the table's types, its
accessors and the two visitors; it includes the variants header, so only the dispatch of the
effects includes it) and <stem>_effects.cpp (the table). Other schemas get neither.
"""

from __future__ import annotations

import os
from typing import Optional

from .ast import Enum, Model, SchemaError, SchemaFile
from .emit_cpp import HEADER_NOTE, cpp_string

STEPS = {"task": "Task", "now": "Now", "task_then_store": "TaskThenStore", "after_store": "AfterStore"}
BEFORE_STORE = ("task", "now", "task_then_store")


def pascal(snake: str) -> str:
    return "".join(p[:1].upper() + p[1:] for p in snake.split("_"))


def snake(pascal_name: str) -> str:
    out = []
    for i, c in enumerate(pascal_name):
        if i and c.isupper():
            out.append("_")
        out.append(c.lower())
    return "".join(out)


def effect_enums(f: SchemaFile) -> list[Enum]:
    return [d for d in f.decls if isinstance(d, Enum) and any(v.attr("effect") or v.attr("usage") for v in d.variants)]


def checks_of(e: Enum) -> list[str]:
    out: list[str] = []
    for v in e.variants:
        c = v.attr("check")
        if c is not None and c.args[0] not in out:
            out.append(c.args[0])
    return out


def header(f: SchemaFile, variants_include: str) -> str:
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)), "#pragma once\n\n",
           "#include <cstdint>\n#include <span>\n#include <string_view>\n\n", f'#include "{variants_include}"\n']
    for e in effect_enums(f):
        E = e.name
        table = f"{E}Effect"
        out.append(f"\nnamespace {e.namespace} {{\n\n" if e.namespace else "\n")
        out.append("// When a command's effect runs: before the store step, where the command ends (`Task`: started\n"
                   "// as a task of its own; `Now`: carried out before the dispatch returns, its failure the\n"
                   "// command's), started beside the store step (`TaskThenStore`), or after the store step.\n")
        out.append("enum class EffectStep : std::uint8_t { None, Task, Now, TaskThenStore, AfterStore };\n\n")
        checks = ", ".join(["None"] + [pascal(c) for c in checks_of(e)])
        out.append("// What a command must carry before its effect starts (the dispatch checks it).\n")
        out.append(f"enum class EffectCheck : std::uint8_t {{ {checks} }};\n\n")
        out.append(f"// The effect of one {E}: when it runs, the visitor's member that carries it out, the check\n"
                   "// with the command in words for its message, the usage event the command counts as, and\n"
                   "// whether only the program sends it (`@sender(program)`).\n")
        out.append(f"struct {table} {{\n  std::string_view wire{{}};\n  EffectStep step = EffectStep::None;\n"
                   "  std::string_view target{};\n  EffectCheck check = EffectCheck::None;\n  std::string_view what{};\n"
                   "  std::string_view usage{};  // empty: none\n  bool program = false;\n\n"
                   "  constexpr bool before_store() const {\n"
                   "    return step == EffectStep::Task || step == EffectStep::Now || step == EffectStep::TaskThenStore;\n  }\n"
                   "  // The command ends with its effect: it does not reach the store.\n"
                   "  constexpr bool consumed() const { return step == EffectStep::Task || step == EffectStep::Now; }\n};\n\n")
        fn = snake(E)
        out.append(f"// Every {E}'s effect, in the order of the variants (index()).\n")
        out.append(f"std::span<const {table}> {fn}_effects();\n")
        out.append(f"inline const {table}& effect_of(const {E}& kind) {{ return {fn}_effects()[kind.index()]; }}\n\n")
        for name, steps, what in (("before_store", BEFORE_STORE, "before the store step"),
                                  ("after_store", ("after_store",), "after the store step")):
            out.append(f"// Calls `visitor.<target>(variant)` for a command whose effect runs {what};\n"
                       "// false for any other.\n")
            out.append(f"template <class Visitor>\nbool visit_effect_{name}(const {E}& kind, Visitor&& visitor) {{\n"
                       "  switch (kind.index()) {\n")
            for k, v in enumerate(e.variants):
                eff = v.attr("effect")
                if eff is None or eff.args[0] not in steps:
                    continue
                out.append(f"    case {k}:\n      visitor.{eff.args[1]}(*kind.get_if<{E}::{v.name}>());\n      return true;\n")
            out.append("    default:\n      return false;\n  }\n}\n\n")
        out.append(f"}}  // namespace {e.namespace}\n" if e.namespace else "")
    return "".join(out)


def source(f: SchemaFile, header_include: str) -> str:
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)), f'#include "{header_include}"\n']
    for e in effect_enums(f):
        E = e.name
        table = f"{E}Effect"
        out.append(f"\nnamespace {e.namespace} {{\n\n" if e.namespace else "\n")
        out.append(f"namespace {{\n\nconstexpr {table} k{E}Effects[] = {{\n")
        for v in e.variants:
            parts = [f".wire = {cpp_string(v.wire)}"]
            eff, check, usage = v.attr("effect"), v.attr("check"), v.attr("usage")
            if eff is not None:
                parts += [f".step = EffectStep::{STEPS[eff.args[0]]}", f".target = {cpp_string(eff.args[1])}"]
            if check is not None:
                parts += [f".check = EffectCheck::{pascal(check.args[0])}", f".what = {cpp_string(check.args[1])}"]
            if usage is not None:
                parts.append(f".usage = {cpp_string(usage.args[0])}")
            if v.attr("sender") is not None:
                parts.append(".program = true")
            out.append(f"    {{{', '.join(parts)}}},\n")
        out.append("};\n\n}  // namespace\n\n")
        out.append(f"std::span<const {table}> {snake(E)}_effects() {{ return k{E}Effects; }}\n")
        out.append(f"\n}}  // namespace {e.namespace}\n" if e.namespace else "")
    return "".join(out)


def emit(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, Optional[str]]:
    enums = effect_enums(f)
    if not enums:
        return {}
    spaces = [e.namespace for e in enums]
    if len(set(spaces)) != len(spaces):
        raise SchemaError(enums[1].loc, "one enum with effects per namespace")
    name = f"{f.stem}_effects"
    header_include = f"{prefix}/{name}.hpp" if prefix else f"{name}.hpp"
    variants = f"{prefix}/{f.stem}_variants.hpp" if prefix else f"{f.stem}_variants.hpp"
    return {f"{name}.hpp": header(f, variants), f"{name}.cpp": source(f, header_include)}
