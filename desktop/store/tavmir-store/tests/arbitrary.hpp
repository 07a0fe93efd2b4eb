#pragma once

// Random values of any model type, found from the type's description (Boost.Describe) as the
// generator writes it: a record member by member, an enum by a random variant (or a chosen
// one of a boxed enum: a command of a given tag), containers of a few elements, fewer the
// deeper they sit. Value ranges are small (strings "", "a" and "b",
// numbers 0 to 3) so that map keys, scope ids and list positions meet often; `wide` draws
// leaves from the edges of their ranges instead (extreme and fractional numbers, strings that
// need escapes or several bytes), for the wire forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_serde/serde.hpp"
#include "tavmir_store/command_variants.hpp"

namespace arbitrary {

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : engine_(seed) {}

  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  bool chance(int percent) { return between(0, 99) < percent; }
  std::size_t elements() {
    const int most = depth <= 3 ? 3 : depth <= 6 ? 2 : depth <= 9 ? 1 : 0;
    return static_cast<std::size_t>(between(0, most));
  }

  int depth = 0;
  bool wide = false;

 private:
  std::mt19937 engine_;
};

template <class T, template <class...> class Template>
inline constexpr bool is_a = false;
template <template <class...> class Template, class... A>
inline constexpr bool is_a<Template<A...>, Template> = true;

template <class T>
inline constexpr bool no_generator = false;

template <class T>
T make(Gen& g);

template <class T>
void fill_members(T& value, Gen& g) {
  ++g.depth;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using F = std::remove_cvref_t<decltype(value.*member.pointer)>;
    value.*member.pointer = make<F>(g);
  });
  --g.depth;
}

template <class E, std::size_t... I>
E make_variant(Gen& g, std::index_sequence<I...>) {
  E out;
  const auto pick = static_cast<std::size_t>(g.between(0, sizeof...(I) - 1));
  ((pick == I ? (fill_members(out.value.template emplace<I>(), g), 0) : 0), ...);
  return out;
}

// Variant `index` of a boxed enum, its fields random: a command with a random payload.
template <class E, template <class...> class L, class... A>
E make_boxed_at(Gen& g, std::size_t index, L<A...>*) {
  E out;
  ((index == A::boxed_index ? (out = [&] {
     A a{};
     fill_members(a, g);
     return E(std::move(a));
   }(), 0) : 0), ...);
  return out;
}

template <class E>
E make_boxed_at(Gen& g, std::size_t index) {
  return make_boxed_at<E>(g, index, static_cast<typename E::boxed_alternatives*>(nullptr));
}

// Random commands are compiled once per test binary, in the source that makes whole random
// states anyway (property_test.cpp): every source that makes a value holding a command would
// compile the fill of all the variants again otherwise.
extern template tavmir_store::CommandKind make_boxed_at<tavmir_store::CommandKind>(Gen&, std::size_t);

// A boxed enum: a random variant among those that read (an undeclared one does not).
template <class E>
E make_boxed(Gen& g) {
  const auto& variants = tavmir_serde::Serde<E>::enumeration()->variants;
  std::size_t pick = 0;
  do {
    pick = static_cast<std::size_t>(g.between(0, static_cast<int>(variants.size()) - 1));
  } while (variants[pick].undeclared);
  return make_boxed_at<E>(g, pick);
}

template <class T, std::size_t N>
T pick(Gen& g, const std::array<T, N>& values) {
  return values[static_cast<std::size_t>(g.between(0, static_cast<int>(N) - 1))];
}

template <class T>
T make(Gen& g) {
  if constexpr (std::is_same_v<T, bool>) {
    return g.chance(50);
  } else if constexpr (std::is_integral_v<T>) {
    if (g.wide) {
      using L = std::numeric_limits<T>;
      return pick<T>(g, std::array<T, 5>{L::min(), static_cast<T>(L::min() + 1), T{0}, T{1}, L::max()});
    }
    return static_cast<T>(g.between(0, 3));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (g.wide) {
      using L = std::numeric_limits<T>;
      return pick<T>(g, std::array<T, 9>{T(0), T(-0.0), T(0.1), T(-2.5), T(1e-7), T(123456.789), L::max(),
                                         L::denorm_min(), T(1e16)});
    }
    return static_cast<T>(g.between(0, 6) * 0.5);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (g.wide) {
      return pick<std::string>(g, std::array<std::string, 7>{"", "a", "q\"u\\o/te", "tab\tline\n\x01", "\xc3\xa9t\xc3\xa9",
                                                            "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"});
    }
    if (g.chance(10)) return "";
    return g.chance(50) ? "a" : "b";
  } else if constexpr (std::is_same_v<T, tavmir_serde::JsonValue>) {
    return g.chance(50) ? tavmir_serde::JsonValue{} : tavmir_serde::json_reader::parse_value(R"({"kind":"exit"})");
  } else if constexpr (requires { typename T::boxed_alternatives; }) {
    return make_boxed<T>(g);
  } else if constexpr (is_a<T, std::optional>) {
    if (g.chance(50)) return std::nullopt;
    return make<typename T::value_type>(g);
  } else if constexpr (is_a<T, tavmir_serde::Box>) {
    return T(make<std::remove_cvref_t<decltype(*std::declval<T>())>>(g));
  } else if constexpr (is_a<T, std::vector>) {
    T out;
    for (std::size_t n = g.elements(); n > 0; --n) out.push_back(make<typename T::value_type>(g));
    return out;
  } else if constexpr (is_a<T, std::map>) {
    // Maps hold at least one entry near the top, so that scopes find entities to reach.
    T out;
    for (std::size_t n = g.elements() + (g.depth <= 6 ? 1 : 0); n > 0; --n) {
      auto key = make<std::string>(g);
      out.insert_or_assign(std::move(key), make<typename T::mapped_type>(g));
    }
    return out;
  } else if constexpr (is_a<T, std::pair>) {
    auto first = make<typename T::first_type>(g);
    return T(std::move(first), make<typename T::second_type>(g));
  } else if constexpr (std::is_enum_v<T>) {
    using Values = boost::describe::describe_enumerators<T>;
    T out{};
    const auto pick = static_cast<std::size_t>(g.between(0, boost::mp11::mp_size<Values>::value - 1));
    std::size_t i = 0;
    boost::mp11::mp_for_each<Values>([&](auto e) {
      if (i++ == pick) out = e.value;
    });
    return out;
  } else if constexpr (requires { typename T::Variant; }) {
    return make_variant<T>(g, std::make_index_sequence<std::variant_size_v<typename T::Variant>>{});
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    T out{};
    fill_members(out, g);
    return out;
  } else {
    static_assert(no_generator<T>, "no random values for this type");
  }
}

// A patch record with about a third of its keys set: a present value for each optional key
// (a tri-state present as none or as a value), random elements for each collection.
template <class Patch>
Patch make_patch(Gen& g) {
  Patch out{};
  using Members = boost::describe::describe_members<Patch, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using F = std::remove_cvref_t<decltype(out.*member.pointer)>;
    if (!g.chance(35)) return;
    if constexpr (is_a<F, std::optional>) {
      out.*member.pointer = make<typename F::value_type>(g);
    } else {
      out.*member.pointer = make<F>(g);
    }
  });
  return out;
}

// Variant `kind` of a patch-kind enum (whose variant structs hold the patch record boxed as
// `value`), with a random patch record.
template <class Kind, std::size_t... I>
Kind make_patch_kind(Gen& g, std::size_t kind, std::index_sequence<I...>) {
  Kind out;
  ((kind == I ? (*out.value.template emplace<I>().value =
                     make_patch<std::remove_cvref_t<decltype(*std::get<I>(out.value).value)>>(g),
                 0)
              : 0),
   ...);
  return out;
}

// Variant `kind` of a scope enum (whose variant structs hold the scope record as `value`),
// with random ids.
template <class Scope, std::size_t... I>
Scope make_scope(Gen& g, std::size_t kind, std::index_sequence<I...>) {
  Scope out;
  ((kind == I ? (fill_members(out.value.template emplace<I>().value, g), 0) : 0), ...);
  return out;
}

}  // namespace arbitrary
