#pragma once

// Defining Serde<T> of a record or enum from its Boost.Describe description plus a small
// description of its wire form. Include in the one source file that defines the type's
// readers and writers (the generated model sources do).
//
//   struct Take { std::string id; std::optional<double> duration; std::string kind_; };
//   BOOST_DESCRIBE_STRUCT(Take, (), (id, duration, kind_))
//   TAVMIR_SERDE_DECLARE(Take);                                        // in the header
//   TAVMIR_SERDE_DEFINE_RECORD(Take, .fields = {{"kind_", "kind"}});   // in one source
//
// Enums: an `enum class` described with BOOST_DESCRIBE_ENUM (unit variants only), or a
// struct holding `using Variant = std::variant<A, B, ...>; Variant value;` whose
// alternatives are described structs, one per variant, named in the wire description:
//
//   TAVMIR_SERDE_DEFINE_ENUM(Scope, .tag = "kind",
//                            .variants = {{"Root"}, {"Project"}, {"Clip", .kind = VariantKind::newtype}});
//
// A variant's kind is unit for a struct without members and struct otherwise, unless the
// description says newtype (the struct's one member is the payload) or tuple (its members
// are the elements).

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
#include <boost/mp11/algorithm.hpp>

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
  std::vector<FieldWire> fields = {};
};

struct VariantWire {
  std::string_view name;  // the declared variant name (an enumerator, or the variant's place)
  std::string_view rename = {};
  std::optional<VariantKind> kind = {};
  std::vector<FieldWire> fields = {};
};

struct EnumWire {
  std::string_view name = {};
  std::string_view tag = {};  // internally tagged by this key
  bool external = false;      // externally tagged (a string, or a one-key object)
  RenameRule rename_all = RenameRule::none;
  std::vector<VariantWire> variants = {};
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

template <class T>
void describe_fields(RecordInfo& info, std::string_view type_name, const std::vector<FieldWire>& wire,
                     RenameRule rule, bool patch) {
  static_assert(std::is_default_constructible_v<T>, "a described record needs a default constructor");
  const T sample{};
  std::size_t used = 0;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    using F = std::remove_cvref_t<decltype(sample.*d.pointer)>;
    const FieldWire* fw = nullptr;
    for (const auto& w : wire) {
      if (w.member == d.name) fw = &w;
    }
    if (fw != nullptr) ++used;
    FieldInfo f;
    f.name = d.name;
    f.wire = (fw != nullptr && !fw->rename.empty()) ? std::string(fw->rename) : rename_field(d.name, rule);
    f.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(sample.*d.pointer)) -
                                        reinterpret_cast<const char*>(&sample));
    f.ops = type_ops<F>();
    const bool optional = IsOptional<F>::value;
    const bool defaulted = (fw != nullptr && fw->default_value) || (patch && !optional);
    f.key_optional = optional || defaulted;
    f.element_optional = defaulted || patch;
    if constexpr (IsTristate<F>::value) {
      f.skip = &skip_if_none<F>;  // an absent tri-state is always left out
    } else if constexpr (IsOptional<F>::value) {
      if (patch) f.skip = &skip_if_none<F>;
    } else {
      if (patch) f.skip = &skip_if_default<F>;
    }
    info.fields.push_back(std::move(f));
  });
  if (used != wire.size()) bad_description(type_name, "a field description names no member");
}

template <class T>
RecordInfo describe_record(std::string_view cpp_name, const RecordWire& wire) {
  RecordInfo info;
  info.kind = RecordInfo::Kind::record;
  info.name = std::string(wire.name.empty() ? last_component(cpp_name) : wire.name);
  info.patch = wire.patch;
  info.newtype = wire.newtype;
  describe_fields<T>(info, info.name, wire.fields, wire.rename_all, wire.patch);
  if (info.newtype && info.fields.size() != 1) bad_description(info.name, "a newtype record has one member");
  info.finish();
  return info;
}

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

template <class P>
const RecordInfo* record_of() {
  if constexpr (HasRecordInfo<P>) {
    return Serde<P>::record();
  } else {
    return nullptr;
  }
}

template <class A>
void describe_variant(EnumInfo& info, VariantInfo& v, const VariantWire& w) {
  using Members = boost::describe::describe_members<A, boost::describe::mod_public>;
  constexpr std::size_t member_count = boost::mp11::mp_size<Members>::value;
  v.kind = w.kind ? *w.kind : (member_count == 0 ? VariantKind::unit : VariantKind::struct_);
  const std::string qualified = info.name + "::" + v.name;
  switch (v.kind) {
    case VariantKind::unit:
      break;
    case VariantKind::newtype:
      if constexpr (member_count == 1) {
        using D = boost::mp11::mp_front<Members>;
        using P = std::remove_cvref_t<decltype(std::declval<A&>().*D::pointer)>;
        const A sample{};
        v.payload = type_ops<P>();
        v.payload_offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(sample.*D::pointer)) -
                                                    reinterpret_cast<const char*>(&sample));
        v.payload_record = &record_of<P>;
        if (info.tagging == Tagging::internal && record_of<P>() == nullptr) {
          bad_description(qualified, "an internally tagged newtype variant must hold a record");
        }
      } else {
        bad_description(qualified, "a newtype variant needs exactly one member");
      }
      break;
    case VariantKind::tuple:
    case VariantKind::struct_: {
      auto rec = std::make_unique<RecordInfo>();
      rec->kind = v.kind == VariantKind::tuple ? RecordInfo::Kind::tuple_variant : RecordInfo::Kind::struct_variant;
      rec->name = qualified;
      describe_fields<A>(*rec, qualified, w.fields, RenameRule::none, false);
      rec->finish();
      if (v.kind == VariantKind::tuple && info.tagging == Tagging::internal) {
        bad_description(qualified, "an internally tagged enum cannot have tuple variants");
      }
      v.fields = rec.get();
      info.owned.push_back(std::move(rec));
      break;
    }
  }
}

template <class E>
EnumInfo describe_enum(std::string_view cpp_name, const EnumWire& wire) {
  EnumInfo info;
  info.name = std::string(wire.name.empty() ? last_component(cpp_name) : wire.name);
  if (wire.external == !wire.tag.empty()) bad_description(info.name, "an enum is either tagged by a key or external");
  info.tagging = wire.external ? Tagging::external : Tagging::internal;
  info.tag = std::string(wire.tag);
  auto wire_of = [&](std::string_view name) -> const VariantWire* {
    for (const auto& w : wire.variants) {
      if (w.name == name) return &w;
    }
    return nullptr;
  };
  if constexpr (std::is_enum_v<E>) {
    auto& values = EnumValues<E>::values;
    values.clear();
    std::size_t used = 0;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
      VariantInfo v;
      v.name = d.name;
      const VariantWire* w = wire_of(d.name);
      if (w != nullptr) ++used;
      v.wire = (w != nullptr && !w->rename.empty()) ? std::string(w->rename) : rename_variant(d.name, wire.rename_all);
      v.kind = VariantKind::unit;
      values.push_back(d.value);
      info.variants.push_back(std::move(v));
    });
    if (used != wire.variants.size()) bad_description(info.name, "a variant description names no enumerator");
    info.current = &enum_class_current<E>;
    info.emplace = &enum_class_emplace<E>;
    info.data = &no_data;
  } else {
    using V = typename E::Variant;
    constexpr std::size_t n = std::variant_size_v<V>;
    if (wire.variants.size() != n) bad_description(info.name, "every variant needs a description, in order");
    info.variants.resize(n);
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto i) {
      using A = std::variant_alternative_t<decltype(i)::value, V>;
      const VariantWire& w = wire.variants[i];
      VariantInfo& v = info.variants[i];
      v.name = std::string(w.name);
      v.wire = !w.rename.empty() ? std::string(w.rename) : rename_variant(w.name, wire.rename_all);
      describe_variant<A>(info, v, w);
    });
    info.current = &variant_current<E>;
    info.emplace = &variant_emplace<E>;
    info.data = &variant_data<E>;
  }
  info.finish();
  return info;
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
  T tavmir_serde::Serde<T>::read(::tavmir_serde::Content&& c, ::tavmir_serde::ReadCtx& ctx) {      \
    T v{};                                                                                         \
    ::tavmir_serde::read_record(std::move(c), *record(), &v, ctx);                                 \
    return v;                                                                                      \
  }                                                                                                \
  T tavmir_serde::Serde<T>::read(::nlohmann::json&& j, ::tavmir_serde::ReadCtx& ctx) {             \
    T v{};                                                                                         \
    ::tavmir_serde::read_record(std::move(j), *record(), &v, ctx);                                 \
    return v;                                                                                      \
  }                                                                                                \
  T tavmir_serde::Serde<T>::read(::tavmir_serde::TextReader& r, ::tavmir_serde::ReadCtx& ctx) {    \
    T v{};                                                                                         \
    ::tavmir_serde::read_record(r, *record(), &v, ctx);                                            \
    return v;                                                                                      \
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
  E tavmir_serde::Serde<E>::read(::tavmir_serde::Content&& c, ::tavmir_serde::ReadCtx& ctx) {      \
    E v{};                                                                                         \
    ::tavmir_serde::read_enum(std::move(c), *enumeration(), &v, ctx);                              \
    return v;                                                                                      \
  }                                                                                                \
  E tavmir_serde::Serde<E>::read(::nlohmann::json&& j, ::tavmir_serde::ReadCtx& ctx) {             \
    E v{};                                                                                         \
    ::tavmir_serde::read_enum(std::move(j), *enumeration(), &v, ctx);                              \
    return v;                                                                                      \
  }                                                                                                \
  E tavmir_serde::Serde<E>::read(::tavmir_serde::TextReader& r, ::tavmir_serde::ReadCtx& ctx) {    \
    E v{};                                                                                         \
    ::tavmir_serde::read_enum(r, *enumeration(), &v, ctx);                                         \
    return v;                                                                                      \
  }                                                                                                \
  void tavmir_serde::Serde<E>::write(const E& v, ::tavmir_serde::TextWriter& w) {                  \
    ::tavmir_serde::write_enum(&v, *enumeration(), w);                                             \
  }                                                                                                \
  void tavmir_serde::Serde<E>::write(const E& v, ::nlohmann::json& out) {                          \
    ::tavmir_serde::write_enum(&v, *enumeration(), out);                                           \
  }                                                                                                \
  static_assert(true)
