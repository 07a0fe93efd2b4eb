#pragma once

// The type-erased writer of store values. Task payloads carry store records (a whole project
// in each export) and write them through this interface without knowing who receives them.
//
// A record goes as begin_record(name, field count), one write_field per key in declaration
// order (every key, an absent optional as write_none), finish; an internally tagged enum as a
// record named after the enum whose first field is the tag ("kind") with the variant name;
// an ordering key as write_newtype("LSeq", its string). A nested value travels as a
// ValueRef: the value and its type's writers.
//
// The one implementation is JSON (JsonValueWriter): it writes a nested value whole with its
// type's ordered text writer, the same one that writes the compact text of every record, so
// both give the same bytes. A failure is a false return; the writer keeps its text
// (error_text). write_erased turns it into a DecodeError with that text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavmir_serde/serde.hpp"

namespace tavmir_serde {

struct ValueRef {
  const void* value;
  const TypeOps* ops;
};

template <class T>
ValueRef value_ref(const T& v) {
  return {&v, type_ops<T>()};
}

class RecordWriter {
 public:
  virtual bool write_field(std::string_view key, ValueRef value) = 0;
  virtual bool finish() = 0;

 protected:
  ~RecordWriter() = default;
};

class SequenceWriter {
 public:
  virtual bool write_element(ValueRef value) = 0;
  virtual bool finish() = 0;

 protected:
  ~SequenceWriter() = default;
};

class MapWriter {
 public:
  virtual bool write_entry(std::string_view key, ValueRef value) = 0;
  virtual bool finish() = 0;

 protected:
  ~MapWriter() = default;
};

class ValueWriter {
 public:
  virtual ~ValueWriter() = default;

  virtual bool write_bool(bool v) = 0;
  virtual bool write_i32(std::int32_t v) = 0;
  virtual bool write_f64(double v) = 0;
  virtual bool write_str(std::string_view v) = 0;
  virtual bool write_none() = 0;
  virtual bool write_some(ValueRef value) = 0;
  virtual bool write_newtype(std::string_view name, ValueRef value) = 0;
  // Null on failure. The returned writer stays valid until its finish().
  virtual RecordWriter* begin_record(std::string_view name, std::size_t fields) = 0;
  virtual SequenceWriter* begin_sequence(std::size_t elements) = 0;
  virtual MapWriter* begin_map(std::size_t entries) = 0;
  virtual std::string error_text() const = 0;
};

// JSON text: a record as an object with its keys in write order (name and count unused),
// none as null, some and newtype as the bare value, a sequence as an array, a map as an
// object. One value at the root; a value where none may stand fails with "expected value".
class JsonValueWriter final : public ValueWriter, RecordWriter, SequenceWriter, MapWriter {
 public:
  explicit JsonValueWriter(TextWriter& out) : out_(out) {}

  bool write_bool(bool v) override;
  bool write_i32(std::int32_t v) override;
  bool write_f64(double v) override;
  bool write_str(std::string_view v) override;
  bool write_none() override;
  bool write_some(ValueRef value) override;
  bool write_newtype(std::string_view name, ValueRef value) override;
  RecordWriter* begin_record(std::string_view name, std::size_t fields) override;
  SequenceWriter* begin_sequence(std::size_t elements) override;
  MapWriter* begin_map(std::size_t entries) override;
  std::string error_text() const override { return error_; }

  bool write_field(std::string_view key, ValueRef value) override;
  bool write_element(ValueRef value) override;
  bool write_entry(std::string_view key, ValueRef value) override;
  bool finish() override;

 private:
  enum class Open : std::uint8_t { record, sequence, map };
  bool at_value();  // whether a value may stand here (and takes the place)
  bool inside(Open kind);
  bool fail();

  TextWriter& out_;
  std::vector<Open> open_;
  bool root_taken_ = false;
  std::string error_;
};

namespace detail {
bool write_erased_model(const void* obj, const RecordInfo* record, const EnumInfo* enumeration, ValueWriter& w);
[[noreturn]] void throw_erased(const ValueWriter& w);
}  // namespace detail

template <class T>
struct IsErasedList : std::false_type {};
template <class T>
struct IsErasedList<std::vector<T>> : std::true_type {};
template <class T>
struct IsErasedMap : std::false_type {};
template <class V>
struct IsErasedMap<std::map<std::string, V>> : std::true_type {};

// Writes `v` through `w`; false with the writer's failure as it came.
template <class T>
bool write_erased_raw(const T& v, ValueWriter& w) {
  if constexpr (std::is_same_v<T, bool>) {
    return w.write_bool(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return w.write_i32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return w.write_f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return w.write_str(v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    return v ? w.write_some(value_ref(*v)) : w.write_none();
  } else if constexpr (IsErasedList<T>::value) {
    SequenceWriter* s = w.begin_sequence(v.size());
    if (s == nullptr) return false;
    for (const auto& e : v) {
      if (!s->write_element(value_ref(e))) return false;
    }
    return s->finish();
  } else if constexpr (IsErasedMap<T>::value) {
    MapWriter* m = w.begin_map(v.size());
    if (m == nullptr) return false;
    for (const auto& [key, value] : v) {
      if (!m->write_entry(key, value_ref(value))) return false;
    }
    return m->finish();
  } else {
    return detail::write_erased_model(&v, Serde<T>::record(), Serde<T>::enumeration(), w);
  }
}

// The same; a failure throws DecodeError with the writer's text.
template <class T>
void write_erased(const T& v, ValueWriter& w) {
  if (!write_erased_raw(v, w)) detail::throw_erased(w);
}

}  // namespace tavmir_serde
