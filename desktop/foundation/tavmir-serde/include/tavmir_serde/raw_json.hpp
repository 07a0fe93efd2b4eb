#pragma once

// One JSON value kept as its compact text (a schema's `extern RawJson`): what an envelope
// carries for a receiver that reads it into its own type with the direct text reader, so
// that no tree is built on either side. Reading it checks the value as strictly as any
// other read and keeps its bytes as they came; writing it appends them as they are.

#include <string>
#include <string_view>
#include <utility>

#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/serde.hpp"

namespace tavmir_serde {

class RawJson {
 public:
  RawJson() = default;  // null

  // A value's text as the direct writer makes it (no check: the writer only writes JSON).
  template <class T>
  static RawJson of(const T& v) {
    return RawJson(to_text(v));
  }
  // Text from elsewhere: exactly one JSON value (whitespace around it is dropped). Throws
  // the reader's error.
  static RawJson parse(std::string_view text);

  // The value's text ("null" for a default value).
  std::string_view text() const noexcept { return text_.empty() ? std::string_view("null") : text_; }
  // The value read into T with the direct text reader.
  template <class T>
  T read(ReadOptions options = {}) const {
    return json_reader::from_slice<T>(text(), options);
  }

  // The same bytes (not the same JSON value: `{"a":1,"b":2}` and `{"b":2,"a":1}` differ).
  bool operator==(const RawJson& o) const noexcept { return text() == o.text(); }

 private:
  explicit RawJson(std::string text) : text_(std::move(text)) {}
  friend struct Serde<RawJson>;
  std::string text_;
};

template <>
struct Serde<RawJson> {
  static RawJson read(Content&& c, ReadCtx& ctx);
  static RawJson read(nlohmann::json&& v, ReadCtx& ctx);
  static RawJson read(TextReader& r, ReadCtx& ctx);
  static void write(const RawJson& v, TextWriter& w);
  static void write(const RawJson& v, nlohmann::json& out);
};

// Prints as its text, cut like any free-form value.
template <>
struct Debug<RawJson> {
  static void fmt(std::string& out, const RawJson& v);
};

}  // namespace tavmir_serde
