#pragma once

// Defining Serde<T> of a record or enum from its Boost.Describe description plus a small
// description of its wire form. Include in the one source file that defines the type's
// readers and writers (the generated model sources do).
//
//   struct Take { std::string id; std::optional<double> duration; std::string kind_; };
//   BOOST_DESCRIBE_STRUCT(Take, (), (id, duration, kind_))
//   TAVMIR_SERDE_DECLARE(Take);                                        // in the header
//   TAVMIR_SERDE_DEFINE_RECORD(Take, .fields = {{.member = "kind_", .rename = "kind"}});  // one source
//
// Enums: an `enum class` described with BOOST_DESCRIBE_ENUM (unit variants only), or a
// struct holding `using Variant = std::variant<A, B, ...>; Variant value;` whose
// alternatives are described structs, one per variant, named in the wire description:
//
//   TAVMIR_SERDE_DEFINE_ENUM(Scope, .tag = "kind",
//                            .variants = {{.name = "Root"}, {.name = "Project"},
//                                         {.name = "Clip", .kind = VariantKind::newtype}});
//   TAVMIR_SERDE_DEFINE_ENUM(PatchKind, .tag = "__patch_kind", .variants = {...},
//                            .wire_names_of = &tavmir_serde::Serde<Scope>::enumeration);
//
// A variant's kind is unit for a struct without members and struct otherwise, unless the
// description says newtype (the struct's one member is the payload) or tuple (its members
// are the elements). The structs of the variants take no default member initializers: the
// enclosing struct could not default-construct its std::variant otherwise.
//
// The tables are built once, on first use, by the library (describe.cpp); these templates
// only gather each member's offset and type operations, so a described type costs little to
// compile.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>

#include "tavmir_serde/model.hpp"

namespace tavmir_serde {

struct FieldWire {
  std::string_view member;
  std::string_view rename = {};
  bool default_value = false;  // an absent key, or a missing array element, gives T{}
};

struct RecordWire {
  std::string_view name = {};  // the type name in expected texts (default: the C++ name)
  RenameRule rename_all = RenameRule::none;
  bool patch = false;  // no key required, short arrays accepted, unchanged keys left out
  bool newtype = false;  // one member, read and written as that member's value
  // Written first as `"tag": "<name>"`; readers skip it like any key the record lacks.
  std::string_view tag = {};
  std::vector<FieldWire> fields = {};
};

struct VariantWire {
  std::string_view name;  // the declared variant name (an enumerator, or the variant's place)
  std::string_view rename = {};
  std::optional<VariantKind> kind = {};
  std::vector<FieldWire> fields = {};
  // A struct variant whose fields are not declared yet: reading it fails, saying so.
  bool undeclared = false;
};

struct EnumWire {
  std::string_view name = {};
  std::string_view tag = {};  // internally tagged by this key
  bool external = false;      // externally tagged (a string, or a one-key object)
  RenameRule rename_all = RenameRule::none;
  std::vector<VariantWire> variants = {};
  // The wire names of another enum with as many variants, position for position, in place
  // of names of its own: two enums that name the same things under different tag keys (the
  // store's patch kinds and scopes) then match and list one table. No variant is renamed.
  const EnumInfo* (*wire_names_of)() = nullptr;
};

namespace detail {

std::string_view last_component(std::string_view qualified) noexcept;
[[noreturn]] void bad_description(std::string_view type, std::string_view what);

template <class F>
bool skip_if_none(const void* p) {
  return !static_cast<const F*>(p)->has_value();
}

template <class F>
bool skip_if_default(const void* p) {
  const F& v = *static_cast<const F*>(p);
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::equality_comparable<F>) {
    return v == F{};
  } else {
    return false;
  }
}

template <class F>
void reset_field(void* p) {
  *static_cast<F*>(p) = F{};
}

template <class P>
struct BoxedValue {
  using type = void;
};
template <class T>
struct BoxedValue<Box<T>> {
  using type = T;
};

// The record table of a member that is a record, or a Box of one.
template <class P>
const RecordInfo* record_of() {
  if constexpr (HasRecordInfo<P>) {
    return Serde<P>::record();
  } else if constexpr (!std::is_void_v<typename BoxedValue<P>::type>) {
    return record_of<typename BoxedValue<P>::type>();
  } else {
    return nullptr;
  }
}

template <class P>
void* unbox(void* member) {
  return &**static_cast<P*>(member);
}

// What the table builders need of one member. The templates below only fill these in; the
// work of building the tables is done once, in the library, whatever the type.
struct FieldSpec {
  std::string_view name;
  std::size_t offset = 0;
  const TypeOps* ops = nullptr;
  Leaf leaf = Leaf::none;
  bool optional = false;
  bool tristate = false;
  bool (*skip_none)(const void*) = nullptr;
  bool (*skip_default)(const void*) = nullptr;
  const RecordInfo* (*record)() = nullptr;  // the member's record table, when it is a record
  void* (*unbox)(void*) = nullptr;           // a boxed record: the record the box holds
  // Set when a fresh record starts the member at another value than the type's default:
  // a reader that meets no key for it puts the default back.
  void (*reset)(void*) = nullptr;
};

template <class T, class D>
FieldSpec member_spec(const T& sample) {
  using F = std::remove_cvref_t<decltype(sample.*D::pointer)>;
  FieldSpec s;
  s.name = D::name;
  s.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(sample.*D::pointer)) -
                                      reinterpret_cast<const char*>(&sample));
  s.ops = type_ops<F>();
  s.leaf = leaf_of<F>();
  s.optional = IsOptional<F>::value;
  s.tristate = IsTristate<F>::value;
  // An optional member is left out when none (patch records); only the others need the
  // default test, which would otherwise instantiate a deep comparison for nothing.
  if constexpr (IsOptional<F>::value) {
    s.skip_none = &skip_if_none<F>;
  } else {
    s.skip_default = &skip_if_default<F>;
  }
  s.record = &record_of<F>;
  if constexpr (!std::is_void_v<typename BoxedValue<F>::type>) s.unbox = &unbox<F>;
  const F& start = sample.*D::pointer;
  bool initial = true;
  if constexpr (IsOptional<F>::value) {
    initial = start.has_value();
  } else if constexpr (std::equality_comparable<F>) {
    initial = !(start == F{});
  }
  if (initial) s.reset = &reset_field<F>;
  return s;
}

template <class T, template <class...> class L, class... D>
std::vector<FieldSpec> member_specs_of(L<D...>*) {
  static_assert(std::is_default_constructible_v<T>, "a described record needs a default constructor");
  [[maybe_unused]] const T sample{};
  return {member_spec<T, D>(sample)...};
}

template <class T>
std::vector<FieldSpec> member_specs() {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  return member_specs_of<T>(static_cast<Members*>(nullptr));
}

RecordInfo build_record(std::string_view cpp_name, const RecordWire& wire, const std::vector<FieldSpec>& fields);

template <class T>
RecordInfo describe_record(std::string_view cpp_name, const RecordWire& wire) {
  return build_record(cpp_name, wire, member_specs<T>());
}

// Enums: the access functions of an `enum class` or of a struct around a std::variant.
template <class E>
struct EnumValues {
  static inline std::vector<E> values;
};

template <class E>
std::size_t enum_class_current(const void* obj) {
  const E v = *static_cast<const E*>(obj);
  const auto& values = EnumValues<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == v) return i;
  }
  bad_description("enum", "a value outside its enumerators");
}

template <class E>
void* enum_class_emplace(void* obj, std::size_t i) {
  *static_cast<E*>(obj) = EnumValues<E>::values[i];
  return nullptr;
}

inline const void* no_data(const void*) { return nullptr; }

template <class E>
std::size_t variant_current(const void* obj) {
  return static_cast<const E*>(obj)->value.index();
}

template <class E, std::size_t I>
void* variant_emplace_one(E& e) {
  return &e.value.template emplace<I>();
}

template <class E, std::size_t... I>
void* variant_emplace_impl(void* obj, std::size_t i, std::index_sequence<I...>) {
  using Fn = void* (*)(E&);
  static constexpr std::array<Fn, sizeof...(I)> table{&variant_emplace_one<E, I>...};
  return table[i](*static_cast<E*>(obj));
}

template <class E>
void* variant_emplace(void* obj, std::size_t i) {
  return variant_emplace_impl<E>(obj, i, std::make_index_sequence<std::variant_size_v<typename E::Variant>>{});
}

template <class E>
const void* variant_data(const void* obj) {
  return std::visit([](const auto& a) -> const void* { return &a; }, static_cast<const E*>(obj)->value);
}

struct EnumAccess {
  std::size_t (*current)(const void*);
  void* (*emplace)(void*, std::size_t);
  const void* (*data)(const void*);
};

// The declared names of an enum class's enumerators, or the members of each variant struct.
EnumInfo build_enum(std::string_view cpp_name, const EnumWire& wire, const std::vector<std::string_view>& enumerators,
                    const std::vector<std::vector<FieldSpec>>& variant_members, const EnumAccess& access);

template <class E, template <class...> class L, class... D>
std::vector<std::string_view> enumerators_of(L<D...>*) {
  EnumValues<E>::values = {D::value...};
  return {D::name...};
}

template <class V, std::size_t... I>
std::vector<std::vector<FieldSpec>> variant_members(std::index_sequence<I...>) {
  return {member_specs<std::variant_alternative_t<I, V>>()...};
}

// Boxed enums (boxed.hpp): the variants are listed by `boxed_alternatives`.
template <class E>
std::size_t boxed_current(const void* obj) {
  return static_cast<const E*>(obj)->index();
}
template <class E>
void* boxed_emplace(void* obj, std::size_t i) {
  return static_cast<E*>(obj)->boxed_emplace(i);
}
template <class E>
const void* boxed_data(const void* obj) {
  return static_cast<const E*>(obj)->boxed_data();
}
template <template <class...> class L, class... A>
std::vector<std::vector<FieldSpec>> boxed_members(L<A...>*) {
  return {member_specs<A>()...};
}

template <class E>
EnumInfo describe_enum(std::string_view cpp_name, const EnumWire& wire) {
  if constexpr (requires { typename E::boxed_alternatives; }) {
    return build_enum(cpp_name, wire, {}, boxed_members(static_cast<typename E::boxed_alternatives*>(nullptr)),
                      EnumAccess{&boxed_current<E>, &boxed_emplace<E>, &boxed_data<E>});
  } else if constexpr (std::is_enum_v<E>) {
    using List = boost::describe::describe_enumerators<E>;
    return build_enum(cpp_name, wire, enumerators_of<E>(static_cast<List*>(nullptr)), {},
                      EnumAccess{&enum_class_current<E>, &enum_class_emplace<E>, &no_data});
  } else {
    using V = typename E::Variant;
    return build_enum(cpp_name, wire, {}, variant_members<V>(std::make_index_sequence<std::variant_size_v<V>>{}),
                      EnumAccess{&variant_current<E>, &variant_emplace<E>, &variant_data<E>});
  }
}

}  // namespace detail

}  // namespace tavmir_serde

// The definitions of Serde<T> for a described record; the arguments after T are the
// designated initializers of a tavmir_serde::RecordWire.
#define TAVMIR_SERDE_DEFINE_RECORD(T, ...)                                                          \
  const ::tavmir_serde::RecordInfo* tavmir_serde::Serde<T>::record() {                             \
    static const ::tavmir_serde::RecordInfo info =                                                 \
        ::tavmir_serde::detail::describe_record<T>(#T, ::tavmir_serde::RecordWire{__VA_ARGS__});    \
    return &info;                                                                                  \
  }                                                                                                \
  const ::tavmir_serde::EnumInfo* tavmir_serde::Serde<T>::enumeration() { return nullptr; }        \
  void tavmir_serde::Serde<T>::read_into(T& v, ::tavmir_serde::Content&& c, ::tavmir_serde::ReadCtx& ctx) { \
    ::tavmir_serde::read_record(std::move(c), *record(), &v, ctx);                                         \
  }                                                                                                \
  void tavmir_serde::Serde<T>::read_into(T& v, ::nlohmann::json&& j, ::tavmir_serde::ReadCtx& ctx) {        \
    ::tavmir_serde::read_record(std::move(j), *record(), &v, ctx);                                         \
  }                                                                                                \
  void tavmir_serde::Serde<T>::read_into(T& v, ::tavmir_serde::TextReader& r, ::tavmir_serde::ReadCtx& ctx) { \
    ::tavmir_serde::read_record(r, *record(), &v, ctx);                                                    \
  }                                                                                                \
  void tavmir_serde::Serde<T>::write(const T& v, ::tavmir_serde::TextWriter& w) {                  \
    ::tavmir_serde::write_record(&v, *record(), w);                                                \
  }                                                                                                \
  void tavmir_serde::Serde<T>::write(const T& v, ::nlohmann::json& out) {                          \
    ::tavmir_serde::write_record(&v, *record(), out);                                              \
  }                                                                                                \
  static_assert(true)

// The definitions of Serde<E> for a described enum; the arguments after E are the designated
// initializers of a tavmir_serde::EnumWire.
#define TAVMIR_SERDE_DEFINE_ENUM(E, ...)                                                            \
  const ::tavmir_serde::EnumInfo* tavmir_serde::Serde<E>::enumeration() {                          \
    static const ::tavmir_serde::EnumInfo info =                                                   \
        ::tavmir_serde::detail::describe_enum<E>(#E, ::tavmir_serde::EnumWire{__VA_ARGS__});        \
    return &info;                                                                                  \
  }                                                                                                \
  const ::tavmir_serde::RecordInfo* tavmir_serde::Serde<E>::record() { return nullptr; }           \
  void tavmir_serde::Serde<E>::read_into(E& v, ::tavmir_serde::Content&& c, ::tavmir_serde::ReadCtx& ctx) { \
    ::tavmir_serde::read_enum(std::move(c), *enumeration(), &v, ctx);                                         \
  }                                                                                                \
  void tavmir_serde::Serde<E>::read_into(E& v, ::nlohmann::json&& j, ::tavmir_serde::ReadCtx& ctx) {        \
    ::tavmir_serde::read_enum(std::move(j), *enumeration(), &v, ctx);                                         \
  }                                                                                                \
  void tavmir_serde::Serde<E>::read_into(E& v, ::tavmir_serde::TextReader& r, ::tavmir_serde::ReadCtx& ctx) { \
    ::tavmir_serde::read_enum(r, *enumeration(), &v, ctx);                                                    \
  }                                                                                                \
  void tavmir_serde::Serde<E>::write(const E& v, ::tavmir_serde::TextWriter& w) {                  \
    ::tavmir_serde::write_enum(&v, *enumeration(), w);                                             \
  }                                                                                                \
  void tavmir_serde::Serde<E>::write(const E& v, ::nlohmann::json& out) {                          \
    ::tavmir_serde::write_enum(&v, *enumeration(), out);                                           \
  }                                                                                                \
  static_assert(true)
