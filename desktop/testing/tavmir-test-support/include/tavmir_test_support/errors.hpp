#pragma once

// The text of what a call throws, for tests that compare error messages.

#include <exception>
#include <string>
#include <utility>

namespace tavmir_test_support {

// The what() of the exception that `f()` throws, or "" when it returns.
template <class F>
std::string error_of(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace tavmir_test_support
