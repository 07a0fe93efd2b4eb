#pragma once

// The storage of a boxed enum (`@boxed` in a model schema): the index of the current variant
// and that variant's struct on the heap, none for a variant without data. A std::variant of
// a few hundred alternatives costs minutes to compile wherever it is copied or compared; a
// boxed enum does that once, in its own source, through a table of per-variant operations.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tavmir_serde {

// A list of types that may still be incomplete.
template <class... T>
struct TypeList {};

struct BoxedOps {
  void* (*make)();                             // a default-constructed variant, or null
  void* (*clone)(const void*);                 // a copy, or null for null
  void (*destroy)(void*) noexcept;             // takes null
  bool (*equal)(const void*, const void*);     // null equals only null
};

template <class A>
A* boxed_new(A&& a) {
  using T = std::remove_cvref_t<A>;
  if constexpr (std::is_empty_v<T>) {
    return nullptr;
  } else {
    return new T(std::forward<A>(a));
  }
}

// The variant's data; a variant without data lives nowhere, so all its values share one.
template <class A>
A* boxed_get(void* data) noexcept {
  if constexpr (std::is_empty_v<A>) {
    static A none;
    return &none;
  } else {
    return static_cast<A*>(data);
  }
}
template <class A>
const A* boxed_get(const void* data) noexcept {
  return boxed_get<A>(const_cast<void*>(data));
}

namespace detail {

template <class A>
void* boxed_make() {
  if constexpr (std::is_empty_v<A>) {
    return nullptr;
  } else {
    return new A{};
  }
}

template <class A>
void* boxed_clone(const void* p) {
  if constexpr (std::is_empty_v<A>) {
    return nullptr;
  } else {
    return p == nullptr ? nullptr : new A(*static_cast<const A*>(p));
  }
}

template <class A>
void boxed_destroy(void* p) noexcept {
  if constexpr (!std::is_empty_v<A>) delete static_cast<A*>(p);
}

template <class A>
bool boxed_equal(const void* a, const void* b) {
  if constexpr (std::is_empty_v<A>) {
    return true;
  } else {
    if (a == nullptr || b == nullptr) return a == b;
    return *static_cast<const A*>(a) == *static_cast<const A*>(b);
  }
}

}  // namespace detail

template <class A>
constexpr BoxedOps boxed_ops() {
  return {&detail::boxed_make<A>, &detail::boxed_clone<A>, &detail::boxed_destroy<A>, &detail::boxed_equal<A>};
}

}  // namespace tavmir_serde
