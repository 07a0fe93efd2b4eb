#pragma once

// Events of the cursor file tests, the same in the test and in its writer process.

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>

#include "tavmir_cursor_serde/cursor.hpp"

namespace cursor_tests {

using tavmir_cursor_serde::CursorEvent;
using tavmir_cursor_serde::CursorEventKind;
using tavmir_cursor_serde::CursorShape;

// Event i: kinds and shapes in turn, a position and time that tell it from its neighbours.
inline CursorEvent test_event(int i) {
  CursorEvent e;
  e.time = {250LL * i, 1000};
  e.x = 10.5f + static_cast<float>(i);
  e.y = 20.25f * static_cast<float>(i);
  e.width = 800;
  e.height = 600;
  e.cursor = static_cast<CursorShape>(i % 19);
  e.kind = static_cast<CursorEventKind>(i % 3);
  return e;
}

// Equal in every bit: NaN payloads and the sign of zero count.
inline bool same_bits(const CursorEvent& a, const CursorEvent& b) {
  auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  return a.time == b.time && bits(a.x) == bits(b.x) && bits(a.y) == bits(b.y) && bits(a.width) == bits(b.width) &&
         bits(a.height) == bits(b.height) && a.cursor == b.cursor && a.kind == b.kind;
}

inline std::string describe(const CursorEvent& e) {
  std::ostringstream out;
  out << "{time " << e.time.value << "/" << e.time.timescale << ", x " << e.x << ", y " << e.y << ", "
             << e.width << "x" << e.height << ", shape " << int(e.cursor) << ", kind " << int(e.kind) << "}";
  return out.str();
}

}  // namespace cursor_tests
