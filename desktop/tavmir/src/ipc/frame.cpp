/*
 * Moves length-prefixed payloads over the two halves of a local socket. Reading takes four head
 * bytes, checks the length they form, then grows a string until the payload is whole; writing
 * checks the size, then sends head and payload. Both directions go through loops that repeat
 * partial transfers until their span is used up. The JSON scan stands apart and shares no state
 * with them.
 */
#include "ipc/frame.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <span>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"

namespace tavmir::ipc {
namespace {

Task<void> read_exact(ReadHalf& reader, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    std::size_t n = co_await reader.read_some(buffer);
    if (n == 0) throw EndOfStream();
    buffer = buffer.subspan(n);
  }
}

Task<void> write_all(WriteHalf& writer, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    std::size_t n = co_await writer.write_some(bytes);
    // After a zero count the span would stay as it is and the loop would never end.
    if (n == 0) throw Error("write zero");
    bytes = bytes.subspan(n);
  }
}

}  // namespace

FrameTooLarge::FrameTooLarge(std::size_t length, std::size_t max_length, FrameSide side)
    : length_(length),
      text_(fmt::format("IPC message too large for what is expected here{}: {} bytes, at most {}",
                        side == FrameSide::Client ? " (client)" : "", length, max_length)) {}

// Counts separators instead of values: {"a":[1,2]} gives 1 for the root, then one each for the
// brace, the bracket and the comma, so 4. An empty array gives 2, hence a bound and not the exact
// number. The result is at most limit + 1.
std::size_t json_value_bound(std::string_view text, std::size_t limit) {
  std::size_t count = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && count <= limit; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
      case ',':
        ++count;
        break;
      default:
        break;
    }
  }
  return count;
}

void give_back_memory(std::size_t released_bytes) {
  // Small buffers are reused by the allocator anyway; trimming costs a walk of its heaps.
  if (released_bytes >= (std::size_t{1} << 20)) ::malloc_trim(0);
}

Task<std::string> read_frame_payload(ReadHalf& reader, FrameSide side, std::size_t max_length) {
  std::byte head[4];
  co_await read_exact(reader, head);
  // The bytes 00 00 01 02 give 258. A first byte of 0x80 or more makes the signed value negative,
  // which the next check refuses.
  auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(head[0]) << 24 |
                                          static_cast<std::uint32_t>(head[1]) << 16 |
                                          static_cast<std::uint32_t>(head[2]) << 8 | static_cast<std::uint32_t>(head[3]));
  const char* client = side == FrameSide::Client ? " (client)" : "";
  if (length <= 0) throw Error::format("Invalid read IPC message size{}: {}", client, length);
  if (length > kMaxFrameLength) throw Error::format("Read IPC Message size too large{}: {}", client, length);
  const auto size = static_cast<std::size_t>(length);
  if (size > max_length) throw FrameTooLarge(size, max_length, side);
  // Grown as the bytes arrive: a length alone must not make this process hold its size.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string payload;
  std::exception_ptr cut;
  try {
    while (payload.size() < size) {
      std::size_t done = payload.size();
      // A frame of 2.5 MiB grows to 1, 2 and then 2.5 MiB. The span is built after the resize,
      // which may move the buffer.
      payload.resize(done + std::min(kChunk, size - done));
      co_await read_exact(reader, std::as_writable_bytes(std::span(payload)).subspan(done));
    }
  } catch (...) {
    cut = std::current_exception();
  }
  if (cut) {
    // Read before the swap, which frees the buffer; clear() would keep it allocated.
    std::size_t held = payload.capacity();
    std::string().swap(payload);
    give_back_memory(held);
    std::rethrow_exception(cut);
  }
  co_return payload;
}

Task<void> write_frame_payload(WriteHalf& writer, std::string_view payload) {
  // Sent, it would only be refused on the other side, or its length cut to 32 bits.
  if (payload.size() > static_cast<std::size_t>(kMaxFrameLength)) {
    throw Error::format("IPC message too large to send: {} bytes", payload.size());
  }
  auto length = static_cast<std::uint32_t>(payload.size());
  const std::byte head[4] = {static_cast<std::byte>(length >> 24), static_cast<std::byte>(length >> 16),
                             static_cast<std::byte>(length >> 8), static_cast<std::byte>(length)};
  co_await write_all(writer, head);
  co_await write_all(writer, std::as_bytes(std::span(payload)));
}

}  // namespace tavmir::ipc
