"""The service emitters: for every `service` of a schema file, the kind that the main
process's handle is made for and its handle's explicit instantiation (emitter `service`), and
its row in the service host's table (emitter `host`, in a call of the host's library of its
own: SCHEMA.md, "Services").

Files, per schema file that declares services:
- <stem>_services.hpp: the kinds (kName, Args, MainMessage, ServiceMessage, kFrameLimits),
  `<Kind>Handle` for each and the `extern template` of each handle;
- <stem>_services.cpp: the instantiations of the handles (service/handle_impl.hpp: heavy);
- <stem>_host.hpp (`host`): `tavmir::process::service::built_services()`, the host's table
  of these services with their bodies. Only the host's table source includes it (it includes
  the bodies' headers and the host's dispatch, which are of the service role).
A schema without services gets none of them.
"""

from __future__ import annotations

import os
from typing import Optional

from .ast import Model, SchemaFile, Service
from .emit_cpp import HEADER_NOTE, CppNames, comment, cpp_string

# What the generated code is written against: the handle of tavmir-service, the frame limits
# of the IPC layer, and the service host's table (process/service).
HANDLE_HEADER = "service/handle.hpp"
HANDLE_IMPL_HEADER = "service/handle_impl.hpp"
FRAME_LIMITS_HEADER = "ipc/envelope.hpp"
HANDLE = "::tavmir::service::handle::ServiceHandle"
FRAME_LIMITS = "::tavmir::ipc::FrameLimits"
HOST_HEADER = "process/service/dispatch.hpp"
HOST_NAMESPACE = "tavmir::process::service"
HAND_OVER = "::tavmir::service::types::HandOver"


def size_text(n: int) -> str:
    """A size as the source would write it: `std::size_t{8} << 20` for 8 MiB."""
    for shift in (30, 20, 10):
        if n >= (1 << shift) and n % (1 << shift) == 0:
            return f"std::size_t{{{n >> shift}}} << {shift}"
    return f"std::size_t{{{n}}}"


def qualified(s: Service) -> str:
    return f"::{s.namespace}::{s.name}" if s.namespace else f"::{s.name}"


def type_of(s: Service, key: str) -> str:
    return CppNames("").type(s.settings[key].type)


def kinds_header(f: SchemaFile, include_of: dict[str, str]) -> str:
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)), "#pragma once\n\n#include <cstddef>\n#include <string_view>\n\n"]
    for h in sorted({include_of[f.path], HANDLE_HEADER, FRAME_LIMITS_HEADER}):
        out.append(f'#include "{h}"\n')
    ns = None
    for s in f.services:
        if s.namespace != ns:
            if ns:
                out.append(f"\n}}  // namespace {ns}\n")
            out.append(f"\nnamespace {s.namespace} {{\n" if s.namespace else "\n")
            ns = s.namespace
        out.append("\n" + comment(s.doc, ""))
        out.append(f"struct {s.name} {{\n")
        out.append(f"  static constexpr std::string_view kName = {cpp_string(s.wire)};\n")
        out.append(f"  using Args = {type_of(s, 'args')};\n")
        out.append(f"  using MainMessage = {type_of(s, 'main_message')};\n")
        out.append(f"  using ServiceMessage = {type_of(s, 'service_message')};\n")
        out.append("  // The largest frame the service may send: its length, and the JSON values it may hold.\n")
        out.append(f"  static constexpr {FRAME_LIMITS} kFrameLimits{{{size_text(s.settings['max_length'].number)}, "
                   f"{size_text(s.settings['max_values'].number)}}};\n}};\n")
        out.append(f"using {s.name}Handle = {HANDLE}<{s.name}>;\n")
    if ns:
        out.append(f"\n}}  // namespace {ns}\n")
    out.append("\n")
    for s in f.services:
        out.append(f"extern template class {HANDLE}<{qualified(s)}>;\n")
    return "".join(out)


def kinds_source(f: SchemaFile, header_include: str) -> str:
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)), f'#include "{header_include}"\n\n',
           f'#include "{HANDLE_IMPL_HEADER}"\n\n']
    for s in f.services:
        out.append(f"template class {HANDLE}<{qualified(s)}>;\n")
    return "".join(out)


def host_header(f: SchemaFile, header_include: str) -> str:
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)),
           "#pragma once\n\n// The service host's table of the services of this schema: include it in one source only.\n\n"
           "#include <utility>\n\n"]
    headers = {header_include, HOST_HEADER} | {s.settings["body_header"].text for s in f.services}
    for h in sorted(headers):
        out.append(f'#include "{h}"\n')
    out.append(f"\nnamespace {HOST_NAMESPACE} {{\n\n")
    out.append("// Each service by its name, with its arguments, its main messages and its body.\n")
    out.append("inline ServiceTable built_services() {\n  return {\n")
    for s in sorted(f.services, key=lambda s: s.wire):
        args, main = type_of(s, "args"), type_of(s, "main_message")
        body = s.settings["body"].text
        body = body if body.startswith("::") else "::" + body
        out.append(f"      {{{cpp_string(s.wire)}, typed_service<{args}, {main}>([]({HAND_OVER}<{args}, {main}> hand_over) {{\n"
                   f"         return {body}(std::move(hand_over));\n       }})}},\n")
    out.append("  };\n}\n\n")
    out.append(f"}}  // namespace {HOST_NAMESPACE}\n")
    return "".join(out)


def kinds_include(f: SchemaFile, include_of: dict[str, str]) -> str:
    """The kinds' header, beside the schema's own header (of whichever call wrote both)."""
    own = include_of[f.path]
    return own[: -len(".hpp")] + "_services.hpp"


def emit(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, Optional[str]]:
    if not f.services:
        return {}
    name = f"{f.stem}_services"
    return {
        f"{name}.hpp": kinds_header(f, include_of),
        f"{name}.cpp": kinds_source(f, kinds_include(f, include_of)),
    }


def emit_host(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, Optional[str]]:
    if not f.services:
        return {}
    return {f"{f.stem}_host.hpp": host_header(f, kinds_include(f, include_of))}
