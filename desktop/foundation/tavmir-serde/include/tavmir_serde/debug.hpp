#pragma once

// The debug form of model values: the text that log lines show for a record, an enum, a
// scope or a patch. Debug<T>::fmt(out, v) appends it to a string.
//
//   record, struct variant   Take { id: "t", name: Some("x"), clips: {} }   (no fields: Take)
//   newtype, tuple variant   Take(TakeScope { project_id: "p" })
//   unit variant             Paused
//   optional                 None, Some(v)
//   string                   "a \"b\"\n" (quotes, backslashes and control characters escaped)
//   number, flag             16, -3, 16.0, 0.25, true
//   list, pair, map          [a, b], (0, a), {"k": v}
//   Box<T>                   the value itself
//
// Leaves and containers are here; a model type gets Debug<T> from its schema (the model
// generator declares it with TAVMIR_DEBUG_DECLARE and writes its definition), a hand-written
// type specializes Debug itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavmir_serde/serde.hpp"

namespace tavmir_serde {

template <class T, class Enable = void>
struct Debug;

template <class T>
void debug_append(std::string& out, const T& v) {
  Debug<T>::fmt(out, v);
}

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  Debug<T>::fmt(out, v);
  return out;
}

namespace debug {

void append_string(std::string& out, std::string_view s);
void append_f64(std::string& out, double v);
void append_i64(std::string& out, std::int64_t v);
void append_u64(std::string& out, std::uint64_t v);

// "Name { a: 1, b: 2 }", or the bare name when no field follows.
class Struct {
 public:
  Struct(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class F>
  Struct& field(std::string_view name, const F& value) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    Debug<F>::fmt(out_, value);
    return *this;
  }
  // A field whose value must never reach a log line (a sign-in token): its name and a
  // placeholder that tells neither the value nor its length.
  Struct& hidden(std::string_view name) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": <hidden>");
    return *this;
  }
  void finish() {
    if (!first_) out_.append(" }");
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// "Name(a, b)".
class Tuple {
 public:
  Tuple(std::string& out, std::string_view name) : out_(out) {
    out_.append(name);
    out_.push_back('(');
  }
  template <class F>
  Tuple& field(const F& value) {
    if (!first_) out_.append(", ");
    first_ = false;
    Debug<F>::fmt(out_, value);
    return *this;
  }
  void finish() { out_.push_back(')'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace debug

// ---------------------------------------------------------------------------------------
// Leaves.

template <>
struct Debug<bool> {
  static void fmt(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

template <WireInteger T>
struct Debug<T> {
  static void fmt(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      debug::append_i64(out, v);
    } else {
      debug::append_u64(out, v);
    }
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Debug<T> {
  static void fmt(std::string& out, T v) { debug::append_f64(out, static_cast<double>(v)); }
};

template <>
struct Debug<std::string> {
  static void fmt(std::string& out, const std::string& v) { debug::append_string(out, v); }
};

// Free-form JSON prints as its compact text.
template <>
struct Debug<JsonValue> {
  static void fmt(std::string& out, const JsonValue& v);
};

// ---------------------------------------------------------------------------------------
// Containers.

template <class T>
struct Debug<std::optional<T>> {
  static void fmt(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out.append("None");
      return;
    }
    out.append("Some(");
    Debug<T>::fmt(out, *v);
    out.push_back(')');
  }
};

template <class T>
struct Debug<Box<T>> {
  static void fmt(std::string& out, const Box<T>& v) { Debug<T>::fmt(out, *v); }
};

template <class T>
struct Debug<std::vector<T>> {
  static void fmt(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.append(", ");
      Debug<T>::fmt(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class A, class B>
struct Debug<std::pair<A, B>> {
  static void fmt(std::string& out, const std::pair<A, B>& v) {
    out.push_back('(');
    Debug<A>::fmt(out, v.first);
    out.append(", ");
    Debug<B>::fmt(out, v.second);
    out.push_back(')');
  }
};

template <class V>
struct Debug<std::map<std::string, V>> {
  static void fmt(std::string& out, const std::map<std::string, V>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.append(", ");
      first = false;
      debug::append_string(out, key);
      out.append(": ");
      Debug<V>::fmt(out, value);
    }
    out.push_back('}');
  }
};

}  // namespace tavmir_serde

// Declares Debug<T> of a type whose debug form is defined in one source file (the model
// generator's debug emitter writes the definition). Use at global scope.
#define TAVMIR_DEBUG_DECLARE(T)                               \
  template <>                                                 \
  struct tavmir_serde::Debug<T> {                             \
    static void fmt(std::string& out, const T& v);            \
  }
