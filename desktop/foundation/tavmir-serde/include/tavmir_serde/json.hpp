#pragma once

// Entry points: reading a model type from JSON text, from the buffered tree or from a JSON
// value, and writing it as compact text (declaration order), as indented text, or as a
// JSON value (whose objects keep their keys sorted).

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tavmir_serde/serde.hpp"

namespace tavmir_serde {

// A JSON value as text, objects in their key order; floats in their shortest form.
void write_json_value(const nlohmann::json& v, TextWriter& w);
std::string value_to_text(const nlohmann::json& v);
std::string value_to_pretty_text(const nlohmann::json& v);

template <class T>
T from_content(Content&& c, ReadOptions options = {}) {
  ReadCtx ctx{options};
  return Serde<T>::read(std::move(c), ctx);
}

template <class T>
T from_value(nlohmann::json&& v, ReadOptions options = {}) {
  ReadCtx ctx{options};
  return Serde<T>::read(std::move(v), ctx);
}

// A value read from a JSON value straight into a holder: owned by the caller alone (a
// command envelope inside the record that carries it), or shared read-only.
template <class T>
std::unique_ptr<T> owned_from_value(nlohmann::json&& v, ReadOptions options = {}) {
  return std::make_unique<T>(from_value<T>(std::move(v), options));
}

template <class T>
std::shared_ptr<const T> shared_from_value(nlohmann::json&& v, ReadOptions options = {}) {
  return std::make_shared<const T>(from_value<T>(std::move(v), options));
}

template <class T>
std::string to_text(const T& v) {
  TextWriter w;
  Serde<T>::write(v, w);
  return w.take();
}

// The text that value_to_text prints of to_value(v), written straight (no value is built).
template <class T>
std::string to_value_text(const T& v) {
  TextWriter w(TextWriter::Style::value_order);
  Serde<T>::write(v, w);
  return w.take();
}

template <class T>
std::string to_pretty_text(const T& v) {
  TextWriter w(TextWriter::Style::indented);
  Serde<T>::write(v, w);
  return w.take();
}

template <class T>
void to_value(const T& v, nlohmann::json& out) {
  Serde<T>::write(v, out);
}

template <class T>
JsonValue to_json_value(const T& v) {
  JsonValue out;
  Serde<T>::write(v, out.get());
  return out;
}

namespace json_reader {

// One complete document: the root value, then only whitespace. An error without a position
// takes the reader's position where it came out. Strings are checked to be UTF-8 in both
// forms (a text form that is already UTF-8 passes the check unchanged).
template <class T>
T from_slice(std::string_view bytes, ReadOptions options = {}) {
  TextReader r(bytes);
  ReadCtx ctx{options};
  T v = detail::text_fix(r, [&] { return Serde<T>::read(r, ctx); });
  r.end();
  return v;
}

template <class T>
T from_str(std::string_view text, ReadOptions options = {}) {
  return from_slice<T>(text, options);
}

// The buffered tree of one document (duplicate keys kept, integer kinds apart).
Content parse_content(std::string_view text);
// The JSON value of one document (the last of a repeated key wins).
JsonValue parse_value(std::string_view text);
void parse_value(std::string_view text, nlohmann::json& out);

}  // namespace json_reader
}  // namespace tavmir_serde
