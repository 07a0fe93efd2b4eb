#pragma once

// Waiting on several operations at once: `select` and `select_biased` over the `*_op()`
// operations of channels, locks, joins, timers, cancellation tokens and main contexts.
//
// The branches may be named, so that a loop over many of them reads by name rather than by
// position:
//
//   auto ready = co_await tavmir_async::select(branch<"request">(requests.recv_op()),
//                                              branch<"tick">(timer.tick_op()));
//   if (auto* request = ready.get_if<"request">()) { ... }
//   else { ... ready.is<"tick">() ... }
//
// A select takes either only named branches or none; names are unique within one select.

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavmir_async/detail/wait.hpp"

namespace tavmir_async {

// The name of a branch: a string literal given as a template argument.
template <std::size_t N>
struct BranchName {
  char text[N];
  constexpr BranchName(const char (&s)[N]) {  // NOLINT: implicit, for branch<"name">
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

// An operation under a name: forwards every step of the waiting machinery to the operation.
template <BranchName Name, typename Op>
class NamedBranch {
 public:
  using result_type = typename Op::result_type;
  static constexpr std::string_view name = Name.view();

  explicit NamedBranch(Op op) : op_(std::move(op)) {}

  bool try_now(detail::Claim& claim, int branch) { return op_.try_now(claim, branch); }
  void arm(const detail::CorePtr& core, int branch, const Executor* ex) { op_.arm(core, branch, ex); }
  void disarm() { op_.disarm(); }
  result_type take() { return op_.take(); }

 private:
  Op op_;
};

template <BranchName Name, typename Op>
NamedBranch<Name, Op> branch(Op op) {
  return NamedBranch<Name, Op>(std::move(op));
}

namespace detail {

template <typename T>
struct IsNamedBranch : std::false_type {};
template <BranchName Name, typename Op>
struct IsNamedBranch<NamedBranch<Name, Op>> : std::true_type {};

template <typename... Branches>
constexpr bool names_are_unique() {
  constexpr std::string_view names[] = {Branches::name...};
  for (std::size_t i = 0; i < sizeof...(Branches); ++i) {
    for (std::size_t j = i + 1; j < sizeof...(Branches); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

}  // namespace detail

// The branch that finished first, with its result, found by name. A branch whose operation
// gives nothing (a timer, a token) holds std::monostate.
template <typename... Branches>
class Selected {
 public:
  using Variant = std::variant<detail::ResultOf<typename Branches::result_type>...>;

  explicit Selected(Variant value) : value_(std::move(value)) {}

  // The position of the named branch in the select's list; usable as a `case` label.
  template <BranchName Name>
  static constexpr std::size_t index_of = [] {
    constexpr std::string_view names[] = {Branches::name...};
    std::size_t found = sizeof...(Branches);
    for (std::size_t i = 0; i < sizeof...(Branches); ++i) {
      if (names[i] == Name.view()) found = i;
    }
    return found;
  }();

  std::size_t index() const noexcept { return value_.index(); }
  // The name of the branch that finished.
  std::string_view name() const noexcept {
    constexpr std::string_view names[] = {Branches::name...};
    return names[value_.index()];
  }

  template <BranchName Name>
  bool is() const noexcept {
    return value_.index() == checked_index<Name>();
  }
  // The named branch's result; only when that branch finished.
  template <BranchName Name>
  auto& get() {
    return std::get<checked_index<Name>()>(value_);
  }
  template <BranchName Name>
  auto* get_if() noexcept {
    return std::get_if<checked_index<Name>()>(&value_);
  }

  Variant& value() noexcept { return value_; }

 private:
  template <BranchName Name>
  static constexpr std::size_t checked_index() {
    constexpr std::size_t i = index_of<Name>;
    static_assert(i < sizeof...(Branches), "no branch of this select has that name");
    return i;
  }

  Variant value_;
};

// The plain `select` and `select_biased` (results by position) are in detail/wait.hpp. Over
// named branches they give a Selected, read by name.
template <typename... Branches>
  requires(sizeof...(Branches) > 0 && (detail::IsNamedBranch<Branches>::value && ...))
asio::awaitable<Selected<Branches...>> select(Branches... branches) {
  static_assert(detail::names_are_unique<Branches...>(), "two branches of one select have the same name");
  return detail::select_impl<Selected<Branches...>>(true, std::move(branches)...);
}

template <typename... Branches>
  requires(sizeof...(Branches) > 0 && (detail::IsNamedBranch<Branches>::value && ...))
asio::awaitable<Selected<Branches...>> select_biased(Branches... branches) {
  static_assert(detail::names_are_unique<Branches...>(), "two branches of one select have the same name");
  return detail::select_impl<Selected<Branches...>>(false, std::move(branches)...);
}

}  // namespace tavmir_async
