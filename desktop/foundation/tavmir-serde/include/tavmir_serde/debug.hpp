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
// debug_string_multiline gives the same text with every field, element and entry on a line
// of its own, four spaces deeper per level and followed by a comma; a closing bracket
// stands on its own line. Empty lists and maps stay "[]" and "{}".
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

// The multi-line form of one string being filled, on this thread. Formatters keep their
// one signature; the builders below look up whether their string is being laid out on
// several lines. A debug text made meanwhile into another string stays on one line.
struct Layout {
  const std::string* out = nullptr;
  int depth = 0;
};

Layout*& current_layout() noexcept;

inline Layout* layout_of(const std::string& out) noexcept {
  Layout* l = current_layout();
  return l != nullptr && l->out == &out ? l : nullptr;
}

// A line break and the indent of `depth` levels.
void new_line(std::string& out, int depth);

// Formats one nested value a level deeper.
template <class F>
void nested(std::string& out, Layout* layout, const F& value) {
  if (layout == nullptr) {
    Debug<F>::fmt(out, value);
    return;
  }
  new_line(out, layout->depth + 1);
  ++layout->depth;
  Debug<F>::fmt(out, value);
  --layout->depth;
}

class MultilineScope {
 public:
  explicit MultilineScope(std::string& out) : saved_(current_layout()), layout_{&out, 0} {
    current_layout() = &layout_;
  }
  ~MultilineScope() { current_layout() = saved_; }
  MultilineScope(const MultilineScope&) = delete;
  MultilineScope& operator=(const MultilineScope&) = delete;

 private:
  Layout* saved_;
  Layout layout_;
};

void append_string(std::string& out, std::string_view s);
void append_f64(std::string& out, double v);
void append_i64(std::string& out, std::int64_t v);
void append_u64(std::string& out, std::uint64_t v);

// "Name { a: 1, b: 2 }", or the bare name when no field follows.
class Struct {
 public:
  Struct(std::string& out, std::string_view name) : out_(out), layout_(layout_of(out)) { out_.append(name); }
  template <class F>
  Struct& field(std::string_view name, const F& value) {
    begin(name);
    if (layout_ != nullptr) ++layout_->depth;
    Debug<F>::fmt(out_, value);
    return end();
  }
  // A field whose value must never reach a log line (a sign-in token): its name and a
  // placeholder that tells neither the value nor its length.
  Struct& hidden(std::string_view name) {
    begin(name);
    if (layout_ != nullptr) ++layout_->depth;
    out_.append("<hidden>");
    return end();
  }
  void finish() {
    if (first_) return;
    if (layout_ == nullptr) {
      out_.append(" }");
      return;
    }
    new_line(out_, layout_->depth);
    out_.push_back('}');
  }

 private:
  void begin(std::string_view name) {
    if (layout_ == nullptr) {
      out_.append(first_ ? " { " : ", ");
    } else {
      if (first_) out_.append(" {");
      new_line(out_, layout_->depth + 1);
    }
    first_ = false;
    out_.append(name);
    out_.append(": ");
  }
  Struct& end() {
    if (layout_ != nullptr) {
      --layout_->depth;
      out_.push_back(',');
    }
    return *this;
  }

  std::string& out_;
  Layout* layout_;
  bool first_ = true;
};

// "Name(a, b)".
class Tuple {
 public:
  Tuple(std::string& out, std::string_view name) : out_(out), layout_(layout_of(out)) {
    out_.append(name);
    out_.push_back('(');
  }
  template <class F>
  Tuple& field(const F& value) {
    if (layout_ == nullptr && !first_) out_.append(", ");
    first_ = false;
    nested(out_, layout_, value);
    if (layout_ != nullptr) out_.push_back(',');
    return *this;
  }
  void finish() {
    if (layout_ != nullptr && !first_) new_line(out_, layout_->depth);
    out_.push_back(')');
  }

 private:
  std::string& out_;
  Layout* layout_;
  bool first_ = true;
};

// "[a, b]" and "{k: v}": the brackets around elements or entries.
class Seq {
 public:
  Seq(std::string& out, char open, char close) : out_(out), layout_(layout_of(out)), close_(close) {
    out_.push_back(open);
  }
  template <class F>
  void element(const F& value) {
    separate();
    Debug<F>::fmt(out_, value);
    close_item();
  }
  template <class K, class V>
  void entry(const K& key, const V& value) {
    separate();
    Debug<K>::fmt(out_, key);
    out_.append(": ");
    Debug<V>::fmt(out_, value);
    close_item();
  }
  void finish() {
    if (layout_ != nullptr && !first_) new_line(out_, layout_->depth);
    out_.push_back(close_);
  }

 private:
  void separate() {
    if (layout_ == nullptr) {
      if (!first_) out_.append(", ");
    } else {
      new_line(out_, layout_->depth + 1);
      ++layout_->depth;
    }
    first_ = false;
  }
  void close_item() {
    if (layout_ == nullptr) return;
    --layout_->depth;
    out_.push_back(',');
  }

  std::string& out_;
  Layout* layout_;
  char close_;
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
    debug::Tuple(out, "Some").field(*v).finish();
  }
};

template <class T>
struct Debug<Box<T>> {
  static void fmt(std::string& out, const Box<T>& v) { Debug<T>::fmt(out, *v); }
};

template <class T>
struct Debug<std::vector<T>> {
  static void fmt(std::string& out, const std::vector<T>& v) {
    debug::Seq seq(out, '[', ']');
    for (const T& element : v) seq.element(element);
    seq.finish();
  }
};

template <class A, class B>
struct Debug<std::pair<A, B>> {
  static void fmt(std::string& out, const std::pair<A, B>& v) {
    debug::Tuple(out, "").field(v.first).field(v.second).finish();
  }
};

template <class V>
struct Debug<std::map<std::string, V>> {
  static void fmt(std::string& out, const std::map<std::string, V>& v) {
    debug::Seq seq(out, '{', '}');
    for (const auto& [key, value] : v) seq.entry(key, value);
    seq.finish();
  }
};

// The multi-line form of the debug text.
template <class T>
std::string debug_string_multiline(const T& v) {
  std::string out;
  const debug::MultilineScope scope(out);
  Debug<T>::fmt(out, v);
  return out;
}

}  // namespace tavmir_serde

// Declares Debug<T> of a type whose debug form is defined in one source file (the model
// generator's debug emitter writes the definition). Use at global scope.
#define TAVMIR_DEBUG_DECLARE(T)                               \
  template <>                                                 \
  struct tavmir_serde::Debug<T> {                             \
    static void fmt(std::string& out, const T& v);            \
  }
