#pragma once

// Reading one JSON text through each input path of the serialization core (the buffered
// tree, a JSON value, the text itself) and tables of cases over them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "tavmir_serde/json.hpp"

namespace read_paths {

enum Path : unsigned { kContent = 1, kValue = 2, kText = 4, kAll = 7 };

inline const char* path_name(unsigned p) {
  return p == kContent ? "buffered tree" : p == kValue ? "JSON value" : "text";
}

inline nlohmann::json parse_value(std::string_view text) {
  nlohmann::json v;
  tavmir_serde::json_reader::parse_value(text, v);
  return v;
}

template <class T>
T read(unsigned path, std::string_view text) {
  namespace json_reader = tavmir_serde::json_reader;
  switch (path) {
    case kContent:
      return tavmir_serde::from_content<T>(json_reader::parse_content(text));
    case kValue:
      return tavmir_serde::from_value<T>(parse_value(text));
    default:
      return json_reader::from_str<T>(text);
  }
}

// What a read gives: the compact text of the value read, or "error: " and the message
// (without the position that text errors carry).
template <class T>
std::string outcome(unsigned path, std::string_view text) {
  try {
    return tavmir_serde::to_text(read<T>(path, text));
  } catch (const tavmir_serde::DecodeError& e) {
    return "error: " + std::string(e.message());
  }
}

struct Case {
  unsigned paths;
  std::string_view input;
  std::string expected;  // the value read, written back as compact text, or "error: ..."
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (unsigned p : {kContent, kValue, kText}) {
      if ((c.paths & p) == 0) continue;
      EXPECT_EQ(outcome<T>(p, c.input), c.expected) << "read from the " << path_name(p) << ": " << c.input;
    }
  }
}

}  // namespace read_paths
