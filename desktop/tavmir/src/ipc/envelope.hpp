#pragma once

// The envelopes that frames carry, their JSON forms and their frames. The types come from
// envelopes.tvs:
//   IpcServiceMessage: Register (channel id), Ready, Payload (any JSON value)
//   IpcMainMessage:    Args (any JSON value), Payload (any JSON value), Exit
// A payload and the arguments are kept as their text (tavmir_serde::RawJson): a sender writes
// its message with the direct writer, a receiver reads it into its type with the direct reader.
//   IpcExternalMessage: RequestOpenProject {project_path}, RequestOpenDeepLink {deep_link}
// all externally tagged: "Ready", {"Register":5}, {"Payload":{...}}.

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ipc/local_socket.hpp"
#include "tavmir_ipc_model/envelopes.hpp"

namespace tavmir::ipc {

// The variant name alone, never the data: what log lines show of an envelope.
std::string_view variant_name(const IpcServiceMessage& message);
std::string_view variant_name(const IpcMainMessage& message);

// Appends the envelope's compact JSON text.
void serialize(const IpcServiceMessage& message, std::string& out);
void serialize(const IpcMainMessage& message, std::string& out);

// The envelope that a whole frame text holds; only whitespace may follow it. Throws the
// reader's error.
IpcServiceMessage deserialize_service_message(std::string_view text);
IpcMainMessage deserialize_main_message(std::string_view text);

// A second instance's request as the text of a Payload, and back (throws the reader's error).
tavmir_serde::RawJson serialize(const IpcExternalMessage& message);
tavmir_serde::RawJson into_value(IpcExternalMessage message);
IpcExternalMessage external_message_from_value(const tavmir_serde::RawJson& value);

// What a frame may hold where a reader expects a certain kind of message: its length, and
// the number of JSON values it may parse into (which bounds the memory of its tree). Both
// are checked before the frame is parsed; the length before it is even read.
struct FrameLimits {
  std::size_t max_length;
  std::size_t max_values;
};
// A connect message: {"Register":4294967295} with room for whitespace.
inline constexpr FrameLimits kConnectFrame{256, 8};
// A second instance's request: a path or a deep link (at most an argument's 128 KiB, each
// byte escaped in six), in two objects.
inline constexpr FrameLimits kExternalFrame{std::size_t{1} << 20, 64};
// Any other frame: the frame's own bound, and a tree of a few hundred megabytes at most.
inline constexpr FrameLimits kAnyFrame{0x1FFFFFFF, std::size_t{1} << 21};

namespace client {
// One envelope as one frame. The client writes service messages; the main process writes
// its messages to services with the same algorithm.
Task<void> write_frame(WriteHalf& writer, IpcServiceMessage message);
Task<void> write_frame(WriteHalf& writer, IpcMainMessage message);
// The next frame as a message of the main process.
Task<IpcMainMessage> read_frame(ReadHalf& reader, FrameLimits limits = kAnyFrame);
}  // namespace client

namespace manager {
// The next frame as a message of a service process or a second instance.
Task<IpcServiceMessage> read_frame(ReadHalf& reader, FrameLimits limits = kAnyFrame);
// A frame's payload, read on the main process's side, as the envelope it holds.
IpcServiceMessage decode_frame(std::string payload, const FrameLimits& limits);
}  // namespace manager

}  // namespace tavmir::ipc

template <>
struct fmt::formatter<tavmir::ipc::IpcServiceMessage> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tavmir::ipc::IpcServiceMessage& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tavmir::ipc::variant_name(m), ctx);
  }
};

template <>
struct fmt::formatter<tavmir::ipc::IpcMainMessage> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tavmir::ipc::IpcMainMessage& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tavmir::ipc::variant_name(m), ctx);
  }
};
