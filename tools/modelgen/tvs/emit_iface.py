"""The interface emitter: for every `interface` of a schema file, the request variant with its
debug form, the handle with one method per request, and the dispatcher that calls one member
function of the actor per request; for every `events` declaration, the variant with its debug
form and the dispatcher (SCHEMA.md, "Interfaces").

Files, per schema file that declares interfaces or events: <stem>_interface.hpp (the
requests, the handles, the dispatchers; it includes the schema's own header <stem>.hpp, so the
`cpp` emitter runs in the same call) and <stem>_interface.cpp (the handles' methods and the
debug forms). A schema without either gets neither.
"""

from __future__ import annotations

import os
from typing import Optional

from .ast import Interface, Model, Request, SchemaError, SchemaFile, TypeRef
from .emit_cpp import HEADER_NOTE, CppNames, comment, cpp_string, initial_value

# The C++ of the asynchronous toolkit that the generated code uses.
TASK = "tavmir_async::Task"
SENDER = "tavmir_async::mpsc::Sender"
OFFER = "tavmir_async::mpsc::Offer"
ONESHOT = "tavmir_async::oneshot"


def prepare(model: Model) -> None:
    if "cpp" not in model.emitters and any(f.interfaces for f in model.named):
        f = next(f for f in model.named if f.interfaces)
        raise SchemaError(f.interfaces[0].loc, "the interface emitter needs the cpp emitter in the same call")


def uses(t: Optional[TypeRef], name: str) -> bool:
    return t is not None and (t.name == name or any(uses(a, name) for a in t.args))


def request_types(r: Request) -> list[TypeRef]:
    return [fd.type for fd in r.fields] + ([r.type] if r.type else []) + ([r.reply] if r.reply else [])


def closed_text(i: Interface, r: Request) -> Optional[str]:
    """What a method of `r` throws as a tavmir::Error once the queue is closed (none: the
    tavmir_async::ChannelClosed of the send; an @offer only with its own @closed)."""
    a = r.attr("closed") if r.attr("offer") else r.attr("closed") or i.attr("closed")
    return a.args[0] + "channel closed" if a else None


def needs_error(i: Interface) -> bool:
    """Whether the handle's methods throw a tavmir::Error of their own."""
    return any(closed_text(i, r) is not None or r.attr("fallible") or r.attr("no_answer")
               or (r.attr("offer") and r.attr("offer").args) for r in i.requests)


class Names:
    """The C++ spelling of an interface's types, inside and outside its request struct."""

    def __init__(self, i: Interface):
        self.i = i
        hidden = {r.name for r in i.requests if r.kind != "type"} | {"Variant", "value"}
        self.inner = CppNames(i.namespace, hidden)  # inside the request struct
        self.outer = CppNames(i.namespace)

    def alternative(self, r: Request) -> str:
        return self.outer.type(r.type) if r.kind == "type" else f"{self.i.request_name}::{r.name}"

    @staticmethod
    def answer(r: Request, names: CppNames) -> str:
        """What the reply channel carries: the answer, or with @fallible the answer or the
        actor's failure."""
        if r.attr("fallible"):
            if r.acknowledged:
                return "std::optional<tavmir::Error>"
            return f"std::variant<{names.type(r.reply)}, tavmir::Error>"
        return "std::monostate" if r.acknowledged else names.type(r.reply)

    def reply(self, r: Request, names: CppNames) -> str:
        return f"{ONESHOT}::Sender<{self.answer(r, names)}>"

    def reply_member(self, r: Request, names: CppNames) -> str:
        sender = self.reply(r, names)
        return f"std::optional<{sender}>" if r.attr("unanswered") else sender

    def params(self, r: Request) -> list[tuple[str, str]]:
        """The handle method's parameters: the request's fields, or the request's own value."""
        if r.kind == "type":
            return [(self.outer.type(r.type), "value")]
        return [(self.outer.type(fd.type), fd.cpp_name) for fd in r.fields]

    def result(self, r: Request) -> str:
        if r.attr("offer"):
            return "void" if r.attr("offer").args or r.attr("closed") else OFFER
        return f"{TASK}<{self.outer.type(r.reply)}>" if r.reply is not None else f"{TASK}<void>"


def request_init(i: Interface, r: Request, reply: str) -> str:
    """The braced initializer of the request `r` made from the method's parameters (and its
    reply): `{R::Name{std::move(a), ...}}`."""
    if r.kind == "type":
        return "{std::move(value)}"
    parts = [f"std::move({fd.cpp_name})" for fd in r.fields]
    if r.answered:
        parts.append(reply)
    return f"{{{i.request_name}::{r.name}{{{', '.join(parts)}}}}}"


def header(model: Model, f: SchemaFile, include_of: dict[str, str]) -> str:
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)), "#pragma once\n\n"]
    std = ["cstddef", "memory", "optional", "string", "type_traits", "utility", "variant", "vector"]
    if any(uses(t, "Path") for i in f.interfaces for r in i.requests for t in request_types(r)):
        std.append("filesystem")
    if any(uses(t, "Map") for i in f.interfaces for r in i.requests for t in request_types(r)):
        std.append("map")
    # What the hand-written members and held values name.
    named = list(dict.fromkeys(h for i in f.interfaces for h in i.member_headers))
    std += [h[1:-1] for h in named if h.startswith("<")]
    out += [f"#include <{h}>\n" for h in sorted(set(std))]
    out.append("\n")
    own = [include_of[f.path], "tavmir_async/mpsc.hpp", "tavmir_async/task.hpp", "tavmir_serde/debug.hpp"]
    if "filesystem" in std:
        own.append("tavmir_serde/path.hpp")  # the debug form of a path
    if any(r.answered for i in f.interfaces for r in i.requests):
        own.append("tavmir_async/oneshot.hpp")
    if any(r.attr("fallible") for i in f.interfaces for r in i.requests):
        own.append("tavmir_base/error.hpp")  # held by the reply channels
    if any(i.attr("stoppable") for i in f.interfaces):
        own.append("tavmir_async/cancel.hpp")
    own += [h for h in named if not h.startswith("<")]
    out += [f'#include "{h}"\n' for h in sorted(set(own))]
    ns = None
    for i in f.interfaces:
        if i.namespace != ns:
            if ns:
                out.append(f"\n}}  // namespace {ns}\n")
            out.append(f"\nnamespace {i.namespace} {{\n" if i.namespace else "\n")
            ns = i.namespace
        out.append(events_header(i) if i.events else interface_header(i))
    if ns:
        out.append(f"\n}}  // namespace {ns}\n")
    out.append("\n")
    for i in f.interfaces:
        q = f"{i.namespace}::{i.request_name}" if i.namespace else i.request_name
        out.append(f"TAVMIR_DEBUG_DECLARE({q});\n")
    return "".join(out)


def variant_struct(i: Interface, n: Names) -> str:
    """The struct of the requests (or events): one nested struct each, and the variant."""
    out = ["\n", comment(i.doc, ""), f"struct {i.request_name} {{\n"]
    for r in i.requests:
        if r.kind == "type":
            continue
        out.append(comment(r.doc, "  "))
        if r.kind == "unit" and not r.answered:
            out.append(f"  struct {r.name} {{}};\n")
            continue
        out.append(f"  struct {r.name} {{\n")
        for fd in r.fields:
            out.append(comment(fd.doc, "    "))
            init = initial_value(fd, n.inner) if fd.attr("initial") else "{}"
            out.append(f"    {n.inner.type(fd.type)} {fd.cpp_name}{init};\n")
        if r.answered:
            out.append(f"    // Where the answer goes{' (none: nobody waits for it)' if r.attr('unanswered') else ''}.\n")
            out.append(f"    {n.reply_member(r, n.inner)} reply;\n")
        out.append("  };\n")
    alts = ", ".join(n.inner.type(r.type) if r.kind == "type" else r.name for r in i.requests)
    out.append(f"\n  using Variant = std::variant<{alts}>;\n  Variant value;\n}};\n")
    return "".join(out)


def dispatcher(i: Interface) -> str:
    R = i.request_name
    if not i.events:
        out = ["\n// Calls the actor's member function of the request, with the request's fields (and its\n"
               "// reply channel, last): co_await dispatch(actor, std::move(request)). A member may return\n"
               "// void or a task, which is awaited.\n"]
    else:
        out = ["\n// Calls the receiver's member function of the event, with the event's fields:\n"
               "// co_await dispatch(receiver, std::move(event)). A member may return void or a task, which\n"
               "// is awaited.\n"]
    arg = "event" if i.events else "request"
    out.append(f"template <class Actor>\n{TASK}<void> dispatch(Actor& actor, {R} {arg}) {{\n")
    out.append(f"  switch ({arg}.value.index()) {{\n")
    for k, r in enumerate(i.requests):
        if r.kind == "type":
            args = ["std::move(r)"]
        else:
            args = [f"std::move(r.{fd.cpp_name})" for fd in r.fields]
            if r.answered:
                args.append("std::move(r.reply)")
        call = f"actor.{r.method}({', '.join(args)})"
        out.append(f"    case {k}: {{\n")
        if r.kind != "unit" or r.answered:
            out.append(f"      auto& r = std::get<{k}>({arg}.value);\n")
        out.append(f"      if constexpr (std::is_void_v<decltype({call})>) {{\n        {call};\n"
                   f"      }} else {{\n        co_await {call};\n      }}\n      co_return;\n    }}\n")
    out.append("  }\n}\n")
    return "".join(out)


def name_function(i: Interface) -> str:
    what = "event" if i.events else "request"
    names = ", ".join(f'"{r.name}"' for r in i.requests[:2]) + (", ..." if len(i.requests) > 2 else "")
    return (f"\n// The {what}'s name in the schema: {names}.\n"
            f"std::string {what}_name(const {i.request_name}& {what});\n")


def events_header(i: Interface) -> str:
    return variant_struct(i, Names(i)) + name_function(i) + dispatcher(i)


def interface_header(i: Interface) -> str:
    n = Names(i)
    R, H = i.request_name, i.handle_name
    stoppable = i.attr("stoppable") is not None
    out = [variant_struct(i, n), name_function(i)]

    # The handle.
    out.append(f"\n// Cheap to copy; every copy reaches the same queue.\nclass {H} {{\n public:\n")
    out.append(f"  using Request = {R};\n")
    members = [a.args[0] for a in i.attrs if a.name == "member"]
    out += [f"  {m}\n" for m in members]
    out.append("\n")
    held = [(a.args[0], a.args[1]) for a in i.attrs if a.name == "holds"]
    params = [f"{SENDER}<{R}> sender"] + [f"{t} {name}" for t, name in held]
    inits = ["sender_(std::move(sender))"] + [f"{name}_(std::move({name}))" for _, name in held]
    if stoppable:
        params.append("tavmir_async::StopPair stop")
        inits.append("stop_(std::move(stop))")
    params.append("std::shared_ptr<const void> life = nullptr")
    inits.append("life_(std::move(life))")
    out.append("  // `life`, when given, is shared by every copy: the actor may end once the last copy goes.\n")
    if held:
        out.append(f"  // {', '.join(f'`{name}`' for _, name in held)}: held by every copy alike.\n")
    if stoppable:
        out.append("  // `stop` is the actor's stop pair: the owner cancels its `shutdown_token`, the actor its\n"
                   "  // `stopped_token` once its loop has ended.\n")
    explicit = "explicit " if len(params) == 2 else ""
    out.append(f"  {explicit}{H}({', '.join(params)})\n      : {', '.join(inits)} {{}}\n\n")
    out.append("  // Waits for room; throws tavmir_async::ChannelClosed (\"channel closed\") once the queue\n"
               "  // is closed.\n")
    out.append(f"  {TASK}<void> send({R} request) const;\n")
    out.append("  // Never waits; a request that was not queued is dropped here.\n")
    out.append(f"  {OFFER} try_send({R} request) const {{ return tavmir_async::mpsc::offer(sender_, std::move(request)); }}\n")
    for r in i.requests:
        params = ", ".join(f"{t} {p}" for t, p in n.params(r))
        out.append("\n" + comment(r.doc, "  "))
        offer = r.attr("offer")
        if offer:
            if offer.args:
                out.append(f"  // Never waits; a full or closed queue throws \"{offer.args[0]}, channel is full\" (or\n"
                           "  // closed), and the request is dropped.\n")
            elif r.attr("closed"):
                out.append(f"  // Never waits; a full queue drops the request, a closed one throws\n"
                           f"  // \"{closed_text(i, r)}\".\n")
            else:
                out.append("  // Never waits (see try_send).\n")
            out.append(f"  {n.result(r)} {r.method}({params}) const;\n")
            continue
        closed = closed_text(i, r)
        closed_note = f"throws \"{closed}\" once the queue is closed" if closed else \
            "throws tavmir_async::ChannelClosed when the queue\n  // is closed"
        if r.answered:
            dropped = f"\"{r.attr('no_answer').args[0]}\"" if r.attr("no_answer") else "ChannelClosed"
            failure = "; the actor's failure is thrown as it is" if r.attr("fallible") else ""
            out.append(f"  // Waits for room and for the answer; {closed_note}, {dropped} when the answer\n"
                       f"  // will not come{failure}.\n")
        elif closed:
            out.append(f"  // Waits for room; {closed_note}.\n")
        out.append(f"  {n.result(r)} {r.method}({params}) const;\n")
        if r.attr("unanswered"):
            out.append("  // The same request with nobody waiting for its answer; waits only for room.\n")
            out.append(f"  {TASK}<void> {r.attr('unanswered').args[0]}({params}) const;\n")
    out.append(f"\n  const {SENDER}<{R}>& sender() const {{ return sender_; }}\n")
    out += [f"  const {t}& {name}() const {{ return {name}_; }}\n" for t, name in held]
    if stoppable:
        out.append("\n  // Cancels `shutdown_token` and waits until the actor's loop has ended.\n"
                   f"  {TASK}<void> shutdown() const;\n"
                   "  const tavmir_async::StopPair& stop_pair() const { return stop_; }\n"
                   "  const tavmir_async::CancellationToken& shutdown_token() const { return stop_.shutdown_token; }\n"
                   "  const tavmir_async::CancellationToken& stopped_token() const { return stop_.stopped_token; }\n")
    out.append(f"\n private:\n  {SENDER}<{R}> sender_;\n")
    out += [f"  {t} {name}_;\n" for t, name in held]
    if stoppable:
        out.append("  tavmir_async::StopPair stop_;\n")
    out.append("  std::shared_ptr<const void> life_;\n};\n")
    out.append(dispatcher(i))
    return "".join(out)


def source(f: SchemaFile, header_include: str) -> str:
    out = [HEADER_NOTE.format(source=os.path.basename(f.path)), f'#include "{header_include}"\n\n',
           "#include <string>\n#include <utility>\n#include <variant>\n"]
    if any(needs_error(i) for i in f.interfaces if not i.events):
        out.append('\n#include "tavmir_base/error.hpp"\n')
    for i in f.interfaces:
        out.append(f"\nnamespace {i.namespace} {{\n" if i.namespace else "\n")
        out.append(name_definition(i))
        if not i.events:
            out.append(handle_methods(i))
        out.append(f"\n}}  // namespace {i.namespace}\n" if i.namespace else "")
    for i in f.interfaces:
        out.append("\n" + debug_form(i))
    return "".join(out)


def name_definition(i: Interface) -> str:
    what = "event" if i.events else "request"
    names = ", ".join(cpp_string(r.name) for r in i.requests)
    return (f"\nstd::string {what}_name(const {i.request_name}& {what}) {{\n"
            f"  static constexpr const char* kNames[] = {{{names}}};\n"
            f"  return kNames[{what}.value.index()];\n}}\n")


def send_step(closed: Optional[str]) -> str:
    """Queues `request_` on `tx_`; a closed queue throws `closed` as a tavmir::Error when given."""
    if closed is None:
        return "  co_await tx_.send(std::move(request_));\n"
    return ("  bool closed_ = false;\n  try {\n    co_await tx_.send(std::move(request_));\n"
            "  } catch (const tavmir_async::ChannelClosed&) {\n    closed_ = true;\n  }\n"
            f"  if (closed_) throw tavmir::Error({cpp_string(closed)});\n")


def answer_step(n: Names, r: Request) -> str:
    """Awaits the answer on `answer_` and returns it (or throws what @no_answer and @fallible say)."""
    no_answer, fallible = r.attr("no_answer"), r.attr("fallible")
    if not no_answer and not fallible:
        return "  co_await answer_.recv();\n" if r.acknowledged else "  co_return co_await answer_.recv();\n"
    out = []
    if no_answer:
        out.append(f"  std::optional<{n.answer(r, n.outer)}> outcome_;\n  try {{\n"
                   "    outcome_.emplace(co_await answer_.recv());\n"
                   "  } catch (const tavmir_async::ChannelClosed&) {\n  }\n"
                   f"  if (!outcome_) throw tavmir::Error({cpp_string(no_answer.args[0])});\n")
        got = "(*outcome_)"
    else:
        out.append("  auto outcome_ = co_await answer_.recv();\n")
        got = "outcome_"
    if not fallible:
        out.append("" if r.acknowledged else f"  co_return std::move({got});\n")
    elif r.acknowledged:
        out.append(f"  if ({got}) throw *{got};\n")
    else:
        out.append(f"  if (auto* error_ = std::get_if<tavmir::Error>(&{got})) throw *error_;\n"
                   f"  co_return std::get<0>(std::move({got}));\n")
    return "".join(out)


def handle_methods(i: Interface) -> str:
    n = Names(i)
    R, H = i.request_name, i.handle_name
    # `send` copies the sender first: the copy keeps the queue reachable for as long as the wait
    # for room lasts. The methods without a reply hand their request to it; the others are
    # coroutines of their own, which name their values before the co_await that sends them.
    out = [f"\n{TASK}<void> {H}::send({R} request) const {{\n  auto tx_ = sender_;\n"
           "  co_await tx_.send(std::move(request));\n}\n"]
    for r in i.requests:
        params = ", ".join(f"{t} {p}" for t, p in n.params(r))
        offer = r.attr("offer")
        if offer and offer.args:
            out.append(f"\nvoid {H}::{r.method}({params}) const {{\n"
                       f"  auto outcome_ = tavmir_async::mpsc::offer(sender_, {R}{request_init(i, r, '')});\n"
                       "  if (outcome_ != tavmir_async::mpsc::Offer::Sent) {\n"
                       f"    throw tavmir_async::mpsc::refused({cpp_string(offer.args[0])}, outcome_);\n  }}\n}}\n")
            continue
        if offer and r.attr("closed"):
            out.append(f"\nvoid {H}::{r.method}({params}) const {{\n"
                       f"  auto outcome_ = tavmir_async::mpsc::offer(sender_, {R}{request_init(i, r, '')});\n"
                       "  if (outcome_ == tavmir_async::mpsc::Offer::Closed) {\n"
                       f"    throw tavmir::Error({cpp_string(closed_text(i, r))});\n  }}\n}}\n")
            continue
        if offer:
            out.append(f"\n{OFFER} {H}::{r.method}({params}) const {{\n"
                       f"  return tavmir_async::mpsc::offer(sender_, {R}{request_init(i, r, '')});\n}}\n")
            continue
        closed = closed_text(i, r)
        if not r.answered and closed is None:
            # Not a coroutine of its own: `send` is the one that waits.
            out.append(f"\n{TASK}<void> {H}::{r.method}({params}) const {{\n"
                       f"  return send({R}{request_init(i, r, '')});\n}}\n")
            continue
        if not r.answered:
            out.append(f"\n{TASK}<void> {H}::{r.method}({params}) const {{\n  auto tx_ = sender_;\n"
                       f"  {R} request_{request_init(i, r, '')};\n" + send_step(closed) + "}\n")
            continue
        out.append(f"\n{n.result(r)} {H}::{r.method}({params}) const {{\n"
                   f"  auto [reply_, answer_] = {ONESHOT}::channel<{n.answer(r, n.outer)}>();\n  auto tx_ = sender_;\n"
                   f"  {R} request_{request_init(i, r, 'std::move(reply_)')};\n"
                   + send_step(closed) + answer_step(n, r) + "}\n")
        if r.attr("unanswered"):
            out.append(f"\n{TASK}<void> {H}::{r.attr('unanswered').args[0]}({params}) const {{\n"
                       f"  return send({R}{request_init(i, r, 'std::nullopt')});\n}}\n")
    if i.attr("stoppable"):
        out.append(f"\n{TASK}<void> {H}::shutdown() const {{\n  auto stop_copy_ = stop_;\n"
                   "  stop_copy_.shutdown_token.cancel();\n  co_await stop_copy_.stopped_token.cancelled();\n}\n")
    return "".join(out)


def debug_form(i: Interface) -> str:
    """Unit requests print their name, struct requests `Name { field: value }` without their
    reply and their @unlogged fields (@secret ones as <hidden>), a request of its own type the
    debug form of that type."""
    q = f"{i.namespace}::{i.request_name}" if i.namespace else i.request_name
    out = [f"void tavmir_serde::Debug<{q}>::fmt(std::string& out, const {q}& v) {{\n"
           "  switch (v.value.index()) {\n"]
    for k, r in enumerate(i.requests):
        out.append(f"    case {k}:\n")
        if r.kind == "type":
            out.append(f"      tavmir_serde::debug_append(out, std::get<{k}>(v.value));\n      return;\n")
            continue
        shown = [fd for fd in r.fields if not fd.attr("unlogged")]
        if not shown:
            out.append(f"      out.append({cpp_string(r.name)});\n      return;\n")
            continue
        out.append("      {\n")
        if any(not fd.attr("secret") for fd in shown):
            out.append(f"        const auto& x = std::get<{k}>(v.value);\n")
        out.append(f"        debug::Struct(out, {cpp_string(r.name)})")
        for fd in shown:
            if fd.attr("secret"):
                out.append(f"\n            .hidden({cpp_string(fd.name)})")
            else:
                out.append(f"\n            .field({cpp_string(fd.name)}, x.{fd.cpp_name})")
        out.append("\n            .finish();\n      }\n      return;\n")
    out.append("  }\n}\n")
    return "".join(out)


def emit(model: Model, f: SchemaFile, prefix: str, include_of: dict[str, str]) -> dict[str, Optional[str]]:
    name = f"{f.stem}_interface"
    if not f.interfaces:
        return {}
    header_include = f"{prefix}/{name}.hpp" if prefix else f"{name}.hpp"
    return {f"{name}.hpp": header(model, f, include_of), f"{name}.cpp": source(f, header_include)}
