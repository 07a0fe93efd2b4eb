#pragma once

// The body of a record as it stands in the file: ids instead of the in-memory enums, every
// field big-endian. Kind id 0 and cursor id 0 are never written; a reader takes the first as
// an error and the second as Arrow.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tavmir_cursor_serde/cursor.hpp"

namespace tavmir_cursor_serde::serialized {

inline constexpr std::size_t kBodySize = 30;

// A fresh body, filled field by field.
struct BodyWriter {
  std::array<std::uint8_t, kBodySize> bytes{};
  std::size_t size = 0;

  void u8(std::uint8_t v) { bytes[size++] = v; }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
  }
};

enum class SerializedCursorEventKind : std::uint8_t { Unknown = 0, Down = 1, Up = 2, Move = 3 };

struct SerializedCursor {
  std::uint8_t id = 0;  // 0 unknown, shape value + 1 otherwise

  void write(BodyWriter& out) const { out.u8(id); }
};

struct SerializedCursorEvent {
  SerializedCursorEventKind kind = SerializedCursorEventKind::Unknown;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  std::int64_t time_value = 0;
  std::int32_t time_timescale = 0;
  SerializedCursor cursor;
};

// Fails (tavmir::Error, the bare description) for a shape or kind out of range.
SerializedCursorEvent from_event(const CursorEvent& event);
BodyWriter encode(const SerializedCursorEvent& event);

// Decodes the first 30 of `body`'s bytes; fails (tavmir::Error, the bare description) when a
// field runs past its end or an id matches no variant.
SerializedCursorEvent decode(std::span<const std::uint8_t> body);
// Fails with "Unknown cursor event kind" for kind id 0.
CursorEvent to_event(const SerializedCursorEvent& event);

}  // namespace tavmir_cursor_serde::serialized
