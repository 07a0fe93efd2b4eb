#pragma once

// What the libFuzzer targets of the readers share: the input parsed once into both trees,
// and the reading of one type on every path with the checks that hold for any type.
// Malformed input must fail with a reader error, never crash or leak; whatever reads must
// write and read back to the same value.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"

namespace tavmir_serde_fuzz {

[[noreturn]] inline void fail() { __builtin_trap(); }

// The input as a buffered tree and as a JSON value, each absent when it does not parse.
struct Input {
  std::string_view text;
  std::optional<tavmir_serde::Content> content;
  std::optional<nlohmann::json> value;

  explicit Input(std::string_view input) : text(input) {
    try {
      content = tavmir_serde::json_reader::parse_content(text);
    } catch (const tavmir_serde::DecodeError&) {
    }
    try {
      nlohmann::json v;
      tavmir_serde::json_reader::parse_value(text, v);
      value = std::move(v);
    } catch (const tavmir_serde::DecodeError&) {
    }
  }
};

struct Checks {
  // Whatever reads writes and reads back equal (off for types whose floats may overflow).
  bool round_trip = true;
  // The erased flavour of the buffered reader accepts exactly what the plain one does.
  bool flavours = false;
};

// Reads T from text, from the buffered tree and from the JSON value.
template <class T>
void exercise(const Input& in, Checks checks = {}) {
  using namespace tavmir_serde;
  std::optional<T> direct;
  try {
    direct = json_reader::from_str<T>(in.text);
  } catch (const DecodeError&) {
  }
  std::optional<T> buffered;
  if (in.content) {
    try {
      buffered = from_content<T>(Content(*in.content));
    } catch (const DecodeError&) {
    }
    if (checks.flavours) {
      bool erased = false;
      try {
        from_content<T>(Content(*in.content), ReadOptions{.flavor = Flavor::erased});
        erased = true;
      } catch (const DecodeError&) {
      }
      if (erased != buffered.has_value()) fail();
    }
  }
  if (in.value) {
    try {
      from_value<T>(nlohmann::json(*in.value));
    } catch (const DecodeError&) {
    }
  }
  if (!checks.round_trip) return;
  for (const auto* read : {&direct, &buffered}) {
    if (!*read) continue;
    const T& v = **read;
    if (!(json_reader::from_str<T>(to_text(v)) == v)) fail();
    if (!(json_reader::from_str<T>(to_pretty_text(v)) == v)) fail();
    nlohmann::json j;
    to_value(v, j);
    if (!(from_content<T>(json_reader::parse_content(value_to_text(j))) == v)) fail();
    if (!(from_value<T>(std::move(j)) == v)) fail();
  }
}

}  // namespace tavmir_serde_fuzz
