#pragma once

// The command of a GenericCommand, as a stand-in until the command protocol exists: the JSON
// value under the envelope's "kind" (the wire tag under its own "kind" with the payload's
// fields), kept as it came and written back as it is. Nothing here reads, checks or names a
// command; the command protocol replaces this type with the enum of all commands.

#include <string>

#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/json_value.hpp"
#include "tavmir_serde/serde.hpp"

namespace tavmir_store {

struct CommandKind {
  tavmir_serde::JsonValue json;

  bool operator==(const CommandKind&) const = default;
};

}  // namespace tavmir_store

template <>
struct tavmir_serde::Serde<tavmir_store::CommandKind> {
  using T = tavmir_store::CommandKind;
  using J = Serde<JsonValue>;
  static T read(Content&& c, ReadCtx& ctx) { return T{J::read(std::move(c), ctx)}; }
  static T read(nlohmann::json&& v, ReadCtx& ctx) { return T{J::read(std::move(v), ctx)}; }
  static T read(TextReader& r, ReadCtx& ctx) { return T{J::read(r, ctx)}; }
  static void write(const T& v, TextWriter& w) { J::write(v.json, w); }
  static void write(const T& v, nlohmann::json& out) { J::write(v.json, out); }
};

// CommandKind(<the JSON text>).
template <>
struct tavmir_serde::Debug<tavmir_store::CommandKind> {
  static void fmt(std::string& out, const tavmir_store::CommandKind& v) {
    debug::Tuple(out, "CommandKind").field(v.json).finish();
  }
};
