#pragma once

// The frame: a four-byte big-endian length, then that many bytes of compact JSON holding
// one envelope. Lengths from 1 to 536870911 are valid. Nothing else is ever written on a
// connection, so a frame that cannot be read ends the connection.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "ipc/local_socket.hpp"

namespace tavmir::ipc {

inline constexpr std::int32_t kMaxFrameLength = 0x1FFFFFFF;

// Which end reads: the texts of the size errors differ.
enum class FrameSide { Manager, Client };

// The stream ended inside a frame (or before its length was complete).
class EndOfStream : public std::exception {
 public:
  const char* what() const noexcept override { return "early eof"; }
};

// The payload of the next frame. Throws EndOfStream, tavmir::Error with the size message
// ("Invalid read IPC message size: -1", "Read IPC Message size too large (client): ...")
// or the stream's error.
Task<std::string> read_frame_payload(ReadHalf& reader, FrameSide side);

// Writes the length, then the payload: two writes, no flush. A payload longer than any
// reader takes is refused before anything is written. Throws that, the stream's error, or
// "write zero" when a write takes nothing.
Task<void> write_frame_payload(WriteHalf& writer, std::string_view payload);

}  // namespace tavmir::ipc
