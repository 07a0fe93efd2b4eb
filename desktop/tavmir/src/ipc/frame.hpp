#pragma once

// The frame: a four-byte big-endian length, then that many bytes of compact JSON holding
// one envelope. Lengths from 1 to 536870911 are valid. Nothing else is ever written on a
// connection, so a frame that cannot be read ends the connection.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "ipc/local_socket.hpp"

namespace tavmir::ipc {

inline constexpr std::int32_t kMaxFrameLength = 0x1FFFFFFF;

// Which end reads: the texts of the size errors differ.
enum class FrameSide { Manager, Client };

// A frame longer than what the reader expects there (its length is valid otherwise).
class FrameTooLarge : public std::exception {
 public:
  FrameTooLarge(std::size_t length, std::size_t max_length, FrameSide side);
  const char* what() const noexcept override { return text_.c_str(); }
  std::size_t length() const noexcept { return length_; }

 private:
  std::size_t length_;
  std::string text_;
};

// The stream ended inside a frame (or before its length was complete).
class EndOfStream : public std::exception {
 public:
  const char* what() const noexcept override { return "early eof"; }
};

// The payload of the next frame. Throws EndOfStream, tavmir::Error with the size message
// ("Invalid read IPC message size: -1", "Read IPC Message size too large (client): ...")
// or the stream's error. A frame longer than `max_length` (the most that the message
// expected there can need) is refused after its length, before any of its bytes is read
// (FrameTooLarge).
// The memory of a large frame that fails half-way is given back to the system.
Task<std::string> read_frame_payload(ReadHalf& reader, FrameSide side,
                                     std::size_t max_length = static_cast<std::size_t>(kMaxFrameLength));

// An upper bound of the number of JSON values in `text` (the root, one more per opening
// bracket and per comma outside strings), found without parsing or allocating; counting
// stops once it passes `limit`. What a parsed tree will cost is proportional to it.
std::size_t json_value_bound(std::string_view text, std::size_t limit);

// Frees what the allocator holds of a large buffer that was just released, so that a
// refused giant frame does not leave the process that much larger.
void give_back_memory(std::size_t released_bytes);

// Writes the length, then the payload: two writes, no flush. A payload longer than any
// reader takes is refused before anything is written. Throws that, the stream's error, or
// "write zero" when a write takes nothing.
Task<void> write_frame_payload(WriteHalf& writer, std::string_view payload);

}  // namespace tavmir::ipc
