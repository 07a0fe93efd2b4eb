/*
 * Converts between the in-memory event and the 30-byte body in two steps each way. Writing runs
 * from_event, which checks the enums and shifts them to file ids, and then encode, which lays out
 * the bytes. Reading runs decode, which checks lengths and id ranges, and then to_event, which
 * turns ids back into enums and refuses kind id 0. encode and decode must handle the fields in the
 * same order.
 */
#include "serialized.hpp"

#include <bit>
#include <string_view>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"

namespace tavmir_cursor_serde::serialized {

namespace {

// Takes big-endian fields off the front of a body it does not own; the bytes must outlive it.
// Field names serve the error text.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}

  std::uint8_t u8(std::string_view field) {
    need(1, field);
    return body_[at_++];
  }
  std::uint32_t u32(std::string_view field) {
    need(4, field);
    std::uint32_t v = 0;
    // Each byte pushes the earlier ones up by eight bits: 00 00 03 E8 becomes 1000.
    for (int i = 0; i < 4; ++i) v = (v << 8) | body_[at_++];
    return v;
  }
  std::uint64_t u64(std::string_view field) {
    need(8, field);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | body_[at_++];
    return v;
  }

 private:
  void need(std::size_t n, std::string_view field) const {
    // Cannot wrap, as at_ moves only after this check. In a 12-byte body `width` starts at 9, so 3
    // bytes are left and 1 is missing.
    const std::size_t left = body_.size() - at_;
    if (left >= n) return;
    const std::size_t missing = n - left;
    throw tavmir::Error(fmt::format("the body ends inside `{}`, {} more byte{} needed", field, missing,
                                    missing == 1 ? "" : "s"));
  }

  std::span<const std::uint8_t> body_;
  std::size_t at_ = 0;
};

[[noreturn]] void no_variant(unsigned id, std::string_view name) {
  throw tavmir::Error(fmt::format("Could not match enum variant id = {} on enum `{}`", id, name));
}

}  // namespace

SerializedCursorEvent from_event(const CursorEvent& event) {
  SerializedCursorEvent out;
  switch (event.kind) {
    case CursorEventKind::Down:
      out.kind = SerializedCursorEventKind::Down;
      break;
    case CursorEventKind::Up:
      out.kind = SerializedCursorEventKind::Up;
      break;
    case CursorEventKind::Move:
      out.kind = SerializedCursorEventKind::Move;
      break;
    // An enum can carry a value outside its names through a cast, so this case is reachable.
    default:
      throw tavmir::Error(fmt::format("no cursor event kind has the value {}", static_cast<unsigned>(event.kind)));
  }
  const auto shape = static_cast<std::uint8_t>(event.cursor);
  // Checked before the shift by one: 255 plus one would wrap to 0, the unknown id.
  if (shape >= kCursorShapeCount) {
    throw tavmir::Error(fmt::format("no cursor shape has the value {}", static_cast<unsigned>(shape)));
  }
  out.x = event.x;
  out.y = event.y;
  out.width = event.width;
  out.height = event.height;
  out.time_value = event.time.value;
  out.time_timescale = event.time.timescale;
  out.cursor = SerializedCursor{static_cast<std::uint8_t>(shape + 1)};
  return out;
}

BodyWriter encode(const SerializedCursorEvent& event) {
  BodyWriter out;
  // The calls below fill exactly 1 + 4 * 4 + 8 + 4 + 1 = 30 bytes, the full array; one more field
  // needs a larger kBodySize.
  out.u8(static_cast<std::uint8_t>(event.kind));
  // The bits are copied, not the number, so NaN payloads and the sign of -0 survive.
  out.u32(std::bit_cast<std::uint32_t>(event.x));
  out.u32(std::bit_cast<std::uint32_t>(event.y));
  out.u32(std::bit_cast<std::uint32_t>(event.width));
  out.u32(std::bit_cast<std::uint32_t>(event.height));
  out.u64(static_cast<std::uint64_t>(event.time_value));
  out.u32(static_cast<std::uint32_t>(event.time_timescale));
  event.cursor.write(out);
  return out;
}

SerializedCursorEvent decode(std::span<const std::uint8_t> body) {
  BodyReader in(body);
  SerializedCursorEvent out;
  const std::uint8_t kind = in.u8("kind");
  // Kind 0 passes here and fails in to_event, after the other fields were checked; kind 4 fails
  // before `x` is read.
  if (kind > 3) no_variant(kind, "SerializedCursorEventKind");
  out.kind = static_cast<SerializedCursorEventKind>(kind);
  out.x = std::bit_cast<float>(in.u32("x"));
  out.y = std::bit_cast<float>(in.u32("y"));
  out.width = std::bit_cast<float>(in.u32("width"));
  out.height = std::bit_cast<float>(in.u32("height"));
  out.time_value = static_cast<std::int64_t>(in.u64("time value"));
  out.time_timescale = static_cast<std::int32_t>(in.u32("time timescale"));
  const std::uint8_t cursor = in.u8("cursor");
  // Ids are shape values plus one, so 19 is still valid and 20 is the first one refused.
  if (cursor > kCursorShapeCount) no_variant(cursor, "SerializedCursor");
  out.cursor = SerializedCursor{cursor};
  return out;
}

CursorEvent to_event(const SerializedCursorEvent& event) {
  CursorEvent out;
  switch (event.kind) {
    case SerializedCursorEventKind::Unknown:
      throw tavmir::Error("Unknown cursor event kind");
    case SerializedCursorEventKind::Down:
      out.kind = CursorEventKind::Down;
      break;
    case SerializedCursorEventKind::Up:
      out.kind = CursorEventKind::Up;
      break;
    case SerializedCursorEventKind::Move:
      out.kind = CursorEventKind::Move;
      break;
  }
  // Id 0 (never written) reads as Arrow, like id 1.
  out.cursor = static_cast<CursorShape>(event.cursor.id == 0 ? 0 : event.cursor.id - 1);
  out.x = event.x;
  out.y = event.y;
  out.width = event.width;
  out.height = event.height;
  out.time = tavmir_time::Time{event.time_value, event.time_timescale};
  return out;
}

}  // namespace tavmir_cursor_serde::serialized
