"""The task emitter: for the `task` declarations of a schema file, the task kinds, the
registration of their payload records, and the kind table (SCHEMA.md, "Task kinds").

Files, per schema file that declares task kinds:
- <stem>_tasks.hpp: one struct per kind (tavmir_task/kind.hpp says what a kind is) with its
  name, payload records, constants, `cached_media` (cached kinds) and the declarations of its
  `affinity` and its hand-written body `execute`;
- <stem>_tasks.cpp: `register_payloads()` of the kinds' common namespace, which adds each
  kind's arguments, result and update to their payload families, kind by kind in the order of
  the declarations (the header declares it, and `task_kind_entries()`);
- <stem>_task_table.hpp: `task_kind_entries()`, the kind table's entries in the order of the
  declarations, and the kinds' `affinity` (a rule `r(member)` is `r_affinity(kName,
  args.member)` of the kinds' namespace, declared in each kind's `affinity_header`, which the
  table includes). Included by one source of the library that holds the bodies, since the
  entries start them.
A schema without task kinds gets none of them.
"""

from __future__ import annotations

import os
from typing import Optional

from .ast import Model, SchemaFile, TaskKind
from .emit_cpp import HEADER_NOTE, CppNames, comment, cpp_string


def common_namespace(tasks: list[TaskKind]) -> str:
    parts = [t.namespace.split("::") for t in tasks]
    common: list[str] = []
    for level in zip(*parts):
        if any(p != level[0] for p in level):
            break
        common.append(level[0])
    return "::".join(common)


def type_of(t: TaskKind, key: str) -> str:
    return CppNames(t.namespace).type(t.settings[key].type)


def full_type(t: TaskKind, key: str) -> str:
    return CppNames("").type(t.settings[key].type)


def cached_member(t: TaskKind) -> Optional[str]:
    s = t.settings["cache_results"]
    return ".".join(s.args) if s.kind == "call" else None


def kinds_header(f: SchemaFile, include_of: dict[str, str]) -> str:
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)), "#pragma once\n\n",
           "#include <cstddef>\n#include <filesystem>\n#include <memory>\n#include <optional>\n#include <string_view>\n"
           "#include <vector>\n\n"]
    for h in sorted({include_of[f.path], "tavmir_async/task.hpp", "tavmir_task/kind.hpp"}):
        out.append(f'#include "{h}"\n')
    ns = None
    for t in f.tasks:
        if t.namespace != ns:
            if ns:
                out.append(f"\n}}  // namespace {ns}\n")
            out.append(f"\nnamespace {t.namespace} {{\n" if t.namespace else "\n")
            ns = t.namespace
        qualified = f"{t.namespace}::{t.name}" if t.namespace else t.name
        s = t.settings
        out.append("\n" + comment(t.doc, ""))
        out.append(f"struct {t.name} {{\n")
        out.append(f"  static constexpr std::string_view kName = {cpp_string(t.wire)};\n")
        out.append(f"  static constexpr std::string_view kTypePath = {cpp_string(qualified)};\n")
        out.append(f"  using Args = {type_of(t, 'args')};\n  using Result = {type_of(t, 'result')};\n"
                   f"  using Update = {type_of(t, 'update')};\n")
        out.append(f"  static constexpr std::size_t kMaxConcurrency = {s['max_concurrency'].number};\n")
        out.append(f"  static constexpr bool kPoisonous = {s['poisonous'].text};\n")
        member = cached_member(t)
        out.append(f"  static constexpr bool kCacheResults = {'true' if member else 'false'};\n\n")
        out.append("  // Defined with the kind table.\n")
        out.append("  static tavmir_task::TaskAffinity affinity(const Args& args);\n")
        if member:
            out.append("  // The media file that a cached result depends on.\n")
            out.append(f"  static std::optional<std::filesystem::path> cached_media(const Args& args) {{ return args.{member}; }}\n")
        out.append("  // The body, written by hand beside the work it runs.\n")
        out.append("  static tavmir_async::Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext> context, "
                   "const Args& args);\n};\n")
    if ns:
        out.append(f"\n}}  // namespace {ns}\n")
    common = common_namespace(f.tasks)
    out.append(f"\nnamespace {common} {{\n\n" if common else "\n")
    out.append("// Adds the payload records of the kinds to their payload families (defined with the records).\n"
               "void register_payloads();\n"
               "// The kind table's entries, in the order of the declarations (defined with the table).\n"
               "std::vector<tavmir_task::TaskKindEntry> task_kind_entries();\n")
    out.append(f"\n}}  // namespace {common}\n" if common else "")
    return "".join(out)


def kinds_source(f: SchemaFile, header_include: str) -> str:
    ns = common_namespace(f.tasks)
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)), f'#include "{header_include}"\n\n',
           "#include <mutex>\n#include <vector>\n\n#include \"tavmir_task/payload.hpp\"\n\n"]
    out.append(f"namespace {ns} {{\n\n" if ns else "")
    out.append("// Adds the payload records of the kinds to their families: per kind, in the order of the\n"
               "// kind table, its arguments, result and update. Later calls do nothing.\n")
    out.append("void register_payloads() {\n  static std::once_flag once;\n  std::call_once(once, [] {\n"
               "    std::vector<const tavmir_task::PayloadType*> types;\n")
    for t in f.tasks:
        for family, key in (("TaskArgs", "args"), ("TaskResult", "result"), ("TaskUpdate", "update")):
            out.append(f"    types.push_back(&tavmir_task::payload_type<tavmir_task::{family}, {full_type(t, key)}>());\n")
    out.append("    tavmir_task::add_payload_types(types);\n  });\n}\n")
    out.append(f"\n}}  // namespace {ns}\n" if ns else "")
    return "".join(out)


def table_header(f: SchemaFile, header_include: str) -> str:
    ns = common_namespace(f.tasks)
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)),
           "#pragma once\n\n// The kind table of these task kinds and their affinities: include it in one source only.\n\n"
           "#include <vector>\n\n"]
    # The hand-written affinity rules that the kinds' affinities call.
    headers = {header_include} | {t.settings["affinity_header"].text for t in f.tasks}
    out += [f'#include "{h}"\n' for h in sorted(headers)] + ["\n"]
    out.append(f"namespace {ns} {{\n\n" if ns else "")
    out.append("// The kind table's entries, in the order of the declarations.\n")
    out.append("std::vector<tavmir_task::TaskKindEntry> task_kind_entries() {\n  return {\n")
    for t in f.tasks:
        q = f"::{t.namespace}::{t.name}" if t.namespace else f"::{t.name}"
        flags = t.settings.get("flags")
        arg = f"{{{flags.args[0]}, {flags.args[1]}}}" if flags else ""
        out.append(f"      tavmir_task::kind_entry<{q}>({arg}),\n")
    out.append("  };\n}\n")
    out.append(f"\n}}  // namespace {ns}\n" if ns else "")
    for t in f.tasks:
        q = f"{t.namespace}::{t.name}" if t.namespace else t.name
        rule = t.settings["affinity"]
        member = ".".join(rule.args) if rule.kind == "call" else None
        param = "const Args& args" if member else "const Args&"
        call = f"{rule.text}_affinity(kName{', args.' + member if member else ''})"
        out.append(f"\ntavmir_task::TaskAffinity {q}::affinity({param}) {{ return {call}; }}\n")
    return "".join(out)


def emit(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, Optional[str]]:
    if not f.tasks:
        return {}
    name = f"{f.stem}_tasks"
    header_include = f"{prefix}/{name}.hpp" if prefix else f"{name}.hpp"
    return {
        f"{name}.hpp": kinds_header(f, include_of),
        f"{name}.cpp": kinds_source(f, header_include),
        f"{f.stem}_task_table.hpp": table_header(f, header_include),
    }
