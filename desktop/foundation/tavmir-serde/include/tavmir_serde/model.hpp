#pragma once

// The generic mechanism behind every record and enum of the model. A type is described once
// by a table (its fields or variants, wire names, tagging, presence rules), and one set of
// readers and writers, compiled once here, works from that table:
//
// Records: an object (keys matched exactly, unknown keys skipped, a key given twice and a
// missing required key named in the error) or an array in field order. An optional field is
// none when its key is absent; a field with a default takes it when its key, or its array
// element, is absent. A patch record requires nothing and accepts a short array. A newtype
// record (one field, `record LSeq(String)`) is read and written as its field's value alone.
//
// Enums: internally tagged (the tag key beside the fields, or first in an array) or
// externally tagged (the variant name as a string, or a one-key object around the body);
// unit, newtype, tuple and struct variants.
//
// A model header declares Serde<T> with TAVMIR_SERDE_DECLARE(T); one source file defines it
// from the type's description with the macros of define.hpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavmir_serde/serde.hpp"

namespace tavmir_serde {

enum class RenameRule : std::uint8_t {
  none,
  lowercase,
  uppercase,
  pascal_case,
  camel_case,
  snake_case,
  screaming_snake_case,
  kebab_case,
  screaming_kebab_case,
};
// Field names are snake_case; variant names PascalCase.
std::string rename_field(std::string_view name, RenameRule rule);
std::string rename_variant(std::string_view name, RenameRule rule);

class NameIndex {
 public:
  // Exact, byte-for-byte, case-sensitive matching; the position of the name, or -1.
  void build(std::vector<std::string_view> names);
  std::ptrdiff_t find(std::string_view s) const noexcept;

 private:
  std::vector<std::string_view> names_;
  std::vector<std::int32_t> slots_;  // open addressing over names_ when there are many
  std::uint64_t mask_ = 0;
};

// The member types that a record's writer writes itself, without a call through its TypeOps
// (the same text as their Serde writers).
enum class Leaf : std::uint8_t { none, string, f64, boolean, i32, u32, optional_string, optional_f64, optional_bool };

template <class F>
constexpr Leaf leaf_of() {
  if constexpr (std::is_same_v<F, std::string>) return Leaf::string;
  else if constexpr (std::is_same_v<F, double>) return Leaf::f64;
  else if constexpr (std::is_same_v<F, bool>) return Leaf::boolean;
  else if constexpr (std::is_same_v<F, std::int32_t>) return Leaf::i32;
  else if constexpr (std::is_same_v<F, std::uint32_t>) return Leaf::u32;
  else if constexpr (std::is_same_v<F, std::optional<std::string>>) return Leaf::optional_string;
  else if constexpr (std::is_same_v<F, std::optional<double>>) return Leaf::optional_f64;
  else if constexpr (std::is_same_v<F, std::optional<bool>>) return Leaf::optional_bool;
  else return Leaf::none;
}

struct FieldInfo {
  std::string name;  // declared (C++) name
  std::string wire;  // key on the wire
  std::string wire_text;  // the key as JSON text, quotes included (set by RecordInfo::finish)
  std::size_t offset = 0;
  const TypeOps* ops = nullptr;
  Leaf leaf = Leaf::none;
  bool key_optional = false;      // an absent key is no error: option, tri-state, default
  bool element_optional = false;  // an array may end before this field: default
  bool (*skip)(const void* field) = nullptr;  // the writers leave the key out when this says so
  // Puts back the type's default when the field's key or element is absent (a field that a
  // fresh record starts elsewhere); null when the fresh value already is the default.
  void (*reset)(void* field) = nullptr;
};

struct RecordInfo {
  enum class Kind : std::uint8_t { record, struct_variant, tuple_variant };

  Kind kind = Kind::record;
  std::string name;       // "Take", or "Scope::Project" for a variant
  std::string expecting;  // "struct Take", "struct variant Scope::Project", "tuple variant E::V"
  std::string counted;    // the same + " with N elements"
  std::vector<FieldInfo> fields;
  bool patch = false;
  bool newtype = false;  // the value of the only field stands for the record
  std::string tag;       // written first with the record's name as its value, ignored when read
  NameIndex index;
  std::vector<std::uint32_t> by_wire;  // the fields' positions in byte order of their keys
  bool tag_in_key_order = true;        // no field's key is the tag (set by finish)

  // Fills the texts and the key index once the fields are set.
  void finish();
  std::ptrdiff_t match(std::string_view key) const noexcept { return index.find(key); }
};

enum class Tagging : std::uint8_t { internal, external };
enum class VariantKind : std::uint8_t { unit, newtype, tuple, struct_ };

struct VariantInfo {
  std::string name;  // declared name
  std::string wire;  // wire name
  VariantKind kind = VariantKind::unit;
  const RecordInfo* fields = nullptr;  // struct and tuple variants
  const TypeOps* payload = nullptr;    // newtype variants
  std::size_t payload_offset = 0;      // where the payload lies in the variant's data
  const RecordInfo* (*payload_record)() = nullptr;  // newtype over a record
  // A newtype over a boxed record: the record the box holds, given the payload; null when the
  // payload is the record itself.
  void* (*payload_unbox)(void* payload) = nullptr;
  std::string unit_expecting;          // "unit variant E::V"
  bool undeclared = false;             // a struct variant without its fields yet: unreadable
  // Internally tagged, with fields: none of them has the tag's key, so that the tag and the
  // fields can be written in one pass in byte order of their keys (set by EnumInfo::finish).
  bool tag_in_key_order = false;

  // Where the record of a newtype variant over a record lies, given the variant's data.
  void* payload_record_data(void* data) const {
    void* payload = static_cast<char*>(data) + payload_offset;
    return payload_unbox != nullptr ? payload_unbox(payload) : payload;
  }
  const void* payload_record_data(const void* data) const { return payload_record_data(const_cast<void*>(data)); }
};

struct EnumInfo {
  std::string name;
  Tagging tagging = Tagging::internal;
  std::string tag;        // internal tag key
  std::string expecting;  // "internally tagged enum E"
  std::string index_expecting;  // "variant index 0 <= i < N"
  std::vector<VariantInfo> variants;
  std::vector<std::string_view> wire_names;
  NameIndex index;

  std::vector<std::unique_ptr<RecordInfo>> owned;  // the tables of the variants' fields

  // Access to an object of the enum type.
  std::size_t (*current)(const void* obj) = nullptr;
  // Makes variant i the current one (default-constructed) and returns its data (the
  // variant's struct; nullptr when the enum has no data at all).
  void* (*emplace)(void* obj, std::size_t i) = nullptr;
  const void* (*data)(const void* obj) = nullptr;  // the current variant's data, as above

  void finish();
  // The position of a wire name, or the unknown-variant error.
  std::size_t match(std::string_view wire) const;
};

// ---------------------------------------------------------------------------------------
// Records.

void read_record(Content&& c, const RecordInfo& info, void* obj, ReadCtx& ctx);
void read_record(nlohmann::json&& v, const RecordInfo& info, void* obj, ReadCtx& ctx);
void read_record(TextReader& r, const RecordInfo& info, void* obj, ReadCtx& ctx);
// The keyed form from inside an object whose '{' (and perhaps some entries) the caller has
// consumed: the entries from the next one to the closing bracket, which is left for the
// caller. `first` says whether no entry has been read yet.
void read_record_entries(TextReader& r, const RecordInfo& info, void* obj, ReadCtx& ctx, bool first);
void write_record(const void* obj, const RecordInfo& info, TextWriter& w);
void write_record(const void* obj, const RecordInfo& info, nlohmann::json& out);
// Only the entries, into an object that the caller opened (a newtype variant beside its tag).
void write_record_fields(const void* obj, const RecordInfo& info, TextWriter& w);
void write_record_fields(const void* obj, const RecordInfo& info, nlohmann::json& object);

// ---------------------------------------------------------------------------------------
// Enums.

void read_enum(Content&& c, const EnumInfo& info, void* obj, ReadCtx& ctx);
void read_enum(nlohmann::json&& v, const EnumInfo& info, void* obj, ReadCtx& ctx);
void read_enum(TextReader& r, const EnumInfo& info, void* obj, ReadCtx& ctx);
void write_enum(const void* obj, const EnumInfo& info, TextWriter& w);
void write_enum(const void* obj, const EnumInfo& info, nlohmann::json& out);

// The one entry of an externally tagged enum's object form, from its key (peeked) to the end
// of its value.
void read_enum_entry(TextReader& r, const EnumInfo& info, void* obj, ReadCtx& ctx);

// The tag reader of an internally tagged enum over the buffered tree: the variant and the
// body (the object without its tag entry, or the array without its first element).
std::pair<std::size_t, Content> read_tag(Content&& c, const EnumInfo& info, ReadCtx& ctx);
// The tag value: a string names a variant; an unsigned integer selects one by position when
// the input allows it; anything else is refused ("variant identifier").
std::size_t variant_from_content(Content&& tag, const EnumInfo& info, ReadCtx& ctx);
std::size_t variant_from_value(nlohmann::json&& tag, const EnumInfo& info, ReadCtx& ctx);

namespace model_de {
// The body of a unit variant read from the buffered tree: any object (its entries are
// ignored) or an empty array.
void unit_variant_from_content(Content&& body, std::string_view enum_name, std::string_view variant_name,
                               ReadCtx& ctx);
}  // namespace model_de

// ---------------------------------------------------------------------------------------
// Type traits of the descriptions.

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTristate : std::false_type {};
template <class T>
struct IsTristate<std::optional<std::optional<T>>> : std::true_type {};

template <class T>
concept HasRecordInfo = requires { { Serde<T>::record() } -> std::same_as<const RecordInfo*>; };

}  // namespace tavmir_serde

// Declares Serde<T> for a record or enum described in one source file (define.hpp).
// Use at global scope.
#define TAVMIR_SERDE_DECLARE(T)                                                                  \
  template <>                                                                                    \
  struct tavmir_serde::Serde<T> {                                                                \
    static void read_into(T& v, ::tavmir_serde::Content&& c, ::tavmir_serde::ReadCtx& ctx);      \
    static void read_into(T& v, ::nlohmann::json&& j, ::tavmir_serde::ReadCtx& ctx);             \
    static void read_into(T& v, ::tavmir_serde::TextReader& r, ::tavmir_serde::ReadCtx& ctx);    \
    template <class In>                                                                          \
    static T read(In&& in, ::tavmir_serde::ReadCtx& ctx) {                                       \
      T v{};                                                                                     \
      read_into(v, std::forward<In>(in), ctx);                                                   \
      return v;                                                                                  \
    }                                                                                            \
    static void write(const T& v, ::tavmir_serde::TextWriter& w);                                \
    static void write(const T& v, ::nlohmann::json& out);                                        \
    static const ::tavmir_serde::RecordInfo* record();                                           \
    static const ::tavmir_serde::EnumInfo* enumeration();                                        \
  }
