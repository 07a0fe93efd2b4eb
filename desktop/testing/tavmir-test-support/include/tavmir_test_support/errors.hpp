#pragma once

// The text of what a call throws, for tests that compare error messages.

#include <exception>
#include <string>
#include <utility>

#include "tavmir_base/error.hpp"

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

// What `f()` throws as the user would read it: a tavmir::Error with its causes ("text:
// cause: ..."), another exception's what(), or "no error" when it returns.
template <class F>
std::string error_text(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const tavmir::Error& e) {
    return e.alternate_form();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace tavmir_test_support
