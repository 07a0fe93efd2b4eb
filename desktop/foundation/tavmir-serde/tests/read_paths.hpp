#pragma once

// Reading one JSON text through each input path, for table tests: the buffered tree
// (parsed into Content first), the JSON value tree (parsed into a value first) and direct
// reading from the text. Each gives the value or the error's full text.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"

namespace tavmir_serde_tests {

struct Failure {
  std::string text;
};

template <class T>
struct Outcome {
  std::variant<T, Failure> v;
  bool ok() const { return v.index() == 0; }
  const T& value() const { return std::get<0>(v); }
  const std::string& error() const { return std::get<1>(v).text; }
};

template <class T, class F>
Outcome<T> capture(F&& f) {
  try {
    return Outcome<T>{f()};
  } catch (const tavmir_serde::DecodeError& e) {
    return Outcome<T>{Failure{e.what()}};
  }
}

template <class T>
Outcome<T> via_content(std::string_view text, tavmir_serde::ReadOptions options = {}) {
  return capture<T>([&] {
    return tavmir_serde::from_content<T>(tavmir_serde::json_reader::parse_content(text), options);
  });
}

template <class T>
Outcome<T> via_value(std::string_view text, tavmir_serde::ReadOptions options = {}) {
  return capture<T>([&] {
    nlohmann::json v;
    tavmir_serde::json_reader::parse_value(text, v);
    return tavmir_serde::from_value<T>(std::move(v), options);
  });
}

template <class T>
Outcome<T> via_text(std::string_view text, tavmir_serde::ReadOptions options = {}) {
  return capture<T>([&] { return tavmir_serde::json_reader::from_str<T>(text, options); });
}

// The error text of a read that must fail ("<no error>" when it succeeds).
template <class T>
std::string error_of(const Outcome<T>& o) {
  return o.ok() ? std::string("<no error>") : o.error();
}

}  // namespace tavmir_serde_tests
