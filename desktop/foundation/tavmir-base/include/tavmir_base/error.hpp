#pragma once

// The general error value: what every fallible operation of the program throws.
//
// A value is a single shared handle to an immutable record. The record keeps one of:
// a message (static text by reference, or owned text), a source error kept whole (any
// exception, so its own type and causes stay reachable), or a context layer over an inner
// cause. Rendering follows one chain: outermost text, then every cause below it.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavmir {

// An exception type of ours that has a cause of its own implements this, so the chain of
// an error value can walk through it. std::nested_exception is understood too.
class HasSource {
 public:
  virtual ~HasSource() = default;
  virtual std::exception_ptr source() const noexcept = 0;
};

namespace detail {
struct ErrorRecord;
}

class Error : public std::exception {
 public:
  // A string literal: kept by reference, never copied.
  template <std::size_t N>
  Error(const char (&text)[N]) : Error(StaticTag{}, std::string_view(text, N - 1)) {}
  // An owned text.
  explicit Error(std::string text);

  // A formatted message. A format of one literal piece without arguments keeps the
  // literal by reference; anything else is formatted once, now.
  template <typename... Args>
  static Error format(fmt::format_string<Args...> format, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      fmt::string_view fsv = format;
      std::string_view sv(fsv.data(), fsv.size());
      if (sv.find('{') == std::string_view::npos && sv.find('}') == std::string_view::npos) {
        return Error(StaticTag{}, sv);
      }
      return Error(fmt::format(format));
    } else {
      return Error(fmt::format(format, std::forward<Args>(args)...));
    }
  }

  // Keeps a source error whole. If it already is an Error, that value is returned as is.
  static Error from(std::exception_ptr source);
  template <typename E>
    requires std::is_base_of_v<std::exception, std::decay_t<E>> &&
             (!std::is_base_of_v<Error, std::decay_t<E>>)
  static Error from(E&& source) {
    return from(std::make_exception_ptr(std::forward<E>(source)));
  }
  // The exception being handled (call inside a catch block).
  static Error from_current() { return from(std::current_exception()); }

  // A context layer over this value: the new text is outermost, this value its first cause.
  template <std::size_t N>
  Error context(const char (&text)[N]) const {
    return context_impl(std::string_view(text, N - 1), {});
  }
  Error context(std::string text) const { return context_impl({}, std::move(text)); }

  // A context layer over any exception (kept whole unless it is an Error).
  static Error context_over(std::exception_ptr inner, std::string text);
  template <std::size_t N>
  static Error context_over(std::exception_ptr inner, const char (&text)[N]) {
    return context_over_impl(std::move(inner), std::string_view(text, N - 1), {});
  }

  // The outermost text.
  const char* what() const noexcept override;
  std::string_view text() const noexcept;
  // Every text after the outermost one, in chain order.
  std::vector<std::string> causes() const;

  // "{}": the outermost text. "{:#}": the outermost text and each cause, joined by ": ".
  std::string short_form() const { return std::string(text()); }
  std::string alternate_form() const;
  // "{:?}": the outermost text, the numbered causes and the captured stack trace.
  std::string long_form() const;

  std::optional<std::string> stack_trace() const;

  // The first exception in the chain of type E (the kept source errors and the value's own
  // layers), or nullptr.
  template <typename E>
  const E* find() const {
    const E* found = nullptr;
    visit_exceptions([&found](const std::exception& e) {
      if (found == nullptr) found = dynamic_cast<const E*>(&e);
    });
    return found;
  }
  // The first of them for which `pred` answers true, or nullptr.
  template <typename E, typename Pred>
  const E* find_if(Pred&& pred) const {
    const E* found = nullptr;
    visit_exceptions([&found, &pred](const std::exception& e) {
      const E* candidate = found == nullptr ? dynamic_cast<const E*>(&e) : nullptr;
      if (candidate != nullptr && pred(*candidate)) found = candidate;
    });
    return found;
  }

  // True when the text at the outermost layer is held by reference (a static text).
  bool text_is_static() const noexcept;

 private:
  struct StaticTag {};
  Error(StaticTag, std::string_view text);
  explicit Error(std::shared_ptr<const detail::ErrorRecord> record) : record_(std::move(record)) {}
  Error context_impl(std::string_view static_text, std::string owned) const;
  static Error context_over_impl(std::exception_ptr inner, std::string_view static_text,
                                 std::string owned);
  template <typename F>
  void visit_exceptions(F&& f) const {
    visit_exceptions_impl(+[](void* ctx, const std::exception& e) { (*static_cast<F*>(ctx))(e); },
                          &f);
  }
  void visit_exceptions_impl(void (*fn)(void*, const std::exception&), void* ctx) const;

  std::shared_ptr<const detail::ErrorRecord> record_;
};

// Runs `body`; when it throws, rethrows the failure under the context `text`.
// A fatal stop passes through untouched.
template <typename Body>
decltype(auto) with_context(std::string_view text, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception&) {
    throw Error::context_over(std::current_exception(), std::string(text));
  }
}

// As with_context, but the text is made only on failure.
template <typename MakeText, typename Body>
decltype(auto) with_context_lazy(MakeText&& make_text, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception&) {
    throw Error::context_over(std::current_exception(), std::string(make_text()));
  }
}

// The text of any exception as the error value renders it (an Error's outermost text).
std::string describe(const std::exception& e);
std::string describe(std::exception_ptr e);
// The long form of any exception (as Error::from(e).long_form()).
std::string describe_long(std::exception_ptr e);

// Conversions whose text the error value must show exactly.
class OutOfRangeConversion : public std::exception {
 public:
  const char* what() const noexcept override {
    return "out of range integral type conversion attempted";
  }
};

// Checked integer conversion: throws OutOfRangeConversion instead of wrapping.
template <typename To, typename From>
To checked_cast(From value) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  if (!std::in_range<To>(value)) throw OutOfRangeConversion();
  return static_cast<To>(value);
}

}  // namespace tavmir

template <>
struct fmt::formatter<tavmir::Error> {
  char mode = 0;  // 0 short, '#' alternate, '?' long
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '#' || *it == '?')) mode = *it++;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for tavmir::Error");
    return it;
  }
  template <typename Ctx>
  auto format(const tavmir::Error& e, Ctx& ctx) const {
    switch (mode) {
      case '#':
        return fmt::format_to(ctx.out(), "{}", e.alternate_form());
      case '?':
        return fmt::format_to(ctx.out(), "{}", e.long_form());
      default:
        return fmt::format_to(ctx.out(), "{}", e.text());
    }
  }
};
