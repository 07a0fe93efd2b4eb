#include "process/main/runtime/actors/command_handle.hpp"

#include "tavmir_async/async.hpp"
#include "tavmir_serde/model.hpp"

namespace tavmir::process::main::runtime::actors::command {

tavmir_async::Task<void> CommandActorHandle::send(tavmir_store::GenericCommand command) const {
  // The sender copy keeps the queue reachable for as long as the wait lasts.
  auto sender = sender_;
  co_await sender.send(std::move(command));
}

std::string_view wire_name(const tavmir_store::CommandKind& kind) {
  static const tavmir_serde::EnumInfo* info = tavmir_serde::Serde<tavmir_store::CommandKind>::enumeration();
  return info->wire_names.at(kind.index());
}

std::pair<CommandActorHandle, CommandReceiver> command_channel(std::size_t capacity) {
  auto [tx, rx] = tavmir_async::mpsc::channel<tavmir_store::GenericCommand>(capacity);
  return {CommandActorHandle(std::move(tx)), std::move(rx)};
}

}  // namespace tavmir::process::main::runtime::actors::command
