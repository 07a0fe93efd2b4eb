#pragma once

// JSON texts of columns and values: read whole (white space around the value only) and
// written compactly. A text that does not decode is the reader's error, message unchanged.

#include <string>
#include <string_view>

#include "tavmir_base/error.hpp"
#include "tavmir_serde/error.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_store_persistence::detail {

template <class T>
T decode(std::string_view text) {
  try {
    return tavmir_serde::json_reader::from_slice<T>(text);
  } catch (const tavmir_serde::DecodeError&) {
    throw tavmir::Error::from_current();
  }
}

template <class T>
std::string encode(const T& value) {
  return tavmir_serde::to_text(value);
}

}  // namespace tavmir_store_persistence::detail
