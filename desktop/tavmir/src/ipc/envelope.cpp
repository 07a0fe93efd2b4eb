#include "ipc/envelope.hpp"

#include <array>

#include "ipc/frame.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir::ipc {

std::string_view variant_name(const IpcServiceMessage& message) {
  static constexpr std::array<std::string_view, 3> kNames = {"Register", "Ready", "Payload"};
  return kNames[message.value.index()];
}

std::string_view variant_name(const IpcMainMessage& message) {
  static constexpr std::array<std::string_view, 3> kNames = {"Args", "Payload", "Exit"};
  return kNames[message.value.index()];
}

void serialize(const IpcServiceMessage& message, std::string& out) { out += tavmir_serde::to_text(message); }
void serialize(const IpcMainMessage& message, std::string& out) { out += tavmir_serde::to_text(message); }

IpcServiceMessage deserialize_service_message(std::string_view text) {
  return tavmir_serde::json_reader::from_slice<IpcServiceMessage>(text);
}

IpcMainMessage deserialize_main_message(std::string_view text) {
  return tavmir_serde::json_reader::from_slice<IpcMainMessage>(text);
}

tavmir_serde::JsonValue serialize(const IpcExternalMessage& message) { return tavmir_serde::to_json_value(message); }

tavmir_serde::JsonValue into_value(IpcExternalMessage message) {
  IpcExternalMessage owned = std::move(message);
  return serialize(owned);
}

IpcExternalMessage external_message_from_value(tavmir_serde::JsonValue value) {
  return tavmir_serde::from_value<IpcExternalMessage>(std::move(value.get()));
}

namespace client {

Task<void> write_frame(WriteHalf& writer, IpcServiceMessage message) {
  std::string text;
  serialize(message, text);
  co_await write_frame_payload(writer, text);
}

Task<void> write_frame(WriteHalf& writer, IpcMainMessage message) {
  std::string text;
  serialize(message, text);
  co_await write_frame_payload(writer, text);
}

Task<IpcMainMessage> read_frame(ReadHalf& reader) {
  std::string payload = co_await read_frame_payload(reader, FrameSide::Client);
  co_return deserialize_main_message(payload);
}

}  // namespace client

namespace manager {

Task<IpcServiceMessage> read_frame(ReadHalf& reader) {
  std::string payload = co_await read_frame_payload(reader, FrameSide::Manager);
  co_return deserialize_service_message(payload);
}

}  // namespace manager

}  // namespace tavmir::ipc
