/*
 * Turns the messages between the processes into JSON text and back, and carries them over a
 * connection as frames. Writing serializes into a string and hands it to write_frame_payload.
 * Reading takes a payload under the length limit, then passes it through decode_bounded, which
 * applies the value limit before parsing and frees the buffer of a refused frame.
 */
#include "ipc/envelope.hpp"

#include <array>
#include <exception>
#include <utility>

#include "ipc/frame.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir::ipc {

// index() picks the name, so the array must keep the order of the variant's alternatives, and a
// new alternative needs its name at the same position.
std::string_view variant_name(const IpcServiceMessage& message) {
  static constexpr std::array<std::string_view, 3> kNames = {"Register", "Ready", "Payload"};
  return kNames[message.value.index()];
}

std::string_view variant_name(const IpcMainMessage& message) {
  static constexpr std::array<std::string_view, 3> kNames = {"Args", "Payload", "Exit"};
  return kNames[message.value.index()];
}

// Appends to `out`, so text already there stays in front.
void serialize(const IpcServiceMessage& message, std::string& out) { out += tavmir_serde::to_text(message); }
void serialize(const IpcMainMessage& message, std::string& out) { out += tavmir_serde::to_text(message); }

IpcServiceMessage deserialize_service_message(std::string_view text) {
  return tavmir_serde::json_reader::from_slice<IpcServiceMessage>(text);
}

IpcMainMessage deserialize_main_message(std::string_view text) {
  return tavmir_serde::json_reader::from_slice<IpcMainMessage>(text);
}

tavmir_serde::RawJson serialize(const IpcExternalMessage& message) { return tavmir_serde::RawJson::of(message); }

tavmir_serde::RawJson into_value(IpcExternalMessage message) {
  IpcExternalMessage owned = std::move(message);
  return serialize(owned);
}

IpcExternalMessage external_message_from_value(const tavmir_serde::RawJson& value) {
  return value.read<IpcExternalMessage>();
}

namespace {

// Parses a whole frame within the limits; a refused frame's memory goes back to the system.
template <class Message, class Decode>
Message decode_bounded(std::string payload, const FrameLimits& limits, Decode decode) {
  std::exception_ptr refused;
  try {
    // Checked before decoding, so a frame over the limit builds no message: with max_values 1000,
    // a bound of 1000 is parsed and 1001 throws.
    if (json_value_bound(payload, limits.max_values) > limits.max_values) {
      throw Error::format("IPC message refused: more than {} JSON values", limits.max_values);
    }
    // The payload is destroyed on return, so the message must not keep views into it.
    return decode(payload);
  } catch (...) {
    refused = std::current_exception();
  }
  // The capacity is read before the swap, which frees the buffer; clear() could keep it allocated
  // while the error travels up.
  std::size_t held = payload.capacity();
  std::string().swap(payload);
  give_back_memory(held);
  std::rethrow_exception(refused);
}

}  // namespace

namespace client {

Task<void> write_frame(WriteHalf& writer, IpcServiceMessage message) {
  std::string text;
  serialize(message, text);
  // `text` lives in the coroutine, so it stays valid while the write is suspended.
  co_await write_frame_payload(writer, text);
}

Task<void> write_frame(WriteHalf& writer, IpcMainMessage message) {
  std::string text;
  serialize(message, text);
  co_await write_frame_payload(writer, text);
}

Task<IpcMainMessage> read_frame(ReadHalf& reader, FrameLimits limits) {
  std::string payload = co_await read_frame_payload(reader, FrameSide::Client, limits.max_length);
  co_return decode_bounded<IpcMainMessage>(std::move(payload), limits, deserialize_main_message);
}

}  // namespace client

namespace manager {

Task<IpcServiceMessage> read_frame(ReadHalf& reader, FrameLimits limits) {
  std::string payload = co_await read_frame_payload(reader, FrameSide::Manager, limits.max_length);
  co_return decode_frame(std::move(payload), limits);
}

IpcServiceMessage decode_frame(std::string payload, const FrameLimits& limits) {
  return decode_bounded<IpcServiceMessage>(std::move(payload), limits, deserialize_service_message);
}

}  // namespace manager

}  // namespace tavmir::ipc
