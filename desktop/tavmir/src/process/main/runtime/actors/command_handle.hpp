#pragma once

// The sending side of the command actor's queue: the one road into the store for every
// actor, effect task and browser view.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "process/main/runtime/actors/queue.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command {

// Room for a burst of page and actor commands before senders are held back.
inline constexpr std::size_t kCommandQueueCapacity = 10000;

using CommandReceiver = tavmir_async::mpsc::Receiver<tavmir_store::GenericCommand>;

class CommandActorHandle {
 public:
  explicit CommandActorHandle(tavmir_async::mpsc::Sender<tavmir_store::GenericCommand> sender);

  // Waits for room; throws tavmir_async::ChannelClosed ("channel closed") once the actor
  // has gone.
  tavmir_async::Task<void> send(tavmir_store::GenericCommand command) const;
  // Sends as `send` does and waits until the actor has handled the command: none once the
  // store took it, the refusal (a check's or a reducer's) otherwise, for the sender to tell
  // whoever asked. Through the actor's own handle or its copies only (the effects' context);
  // throws tavmir_async::ChannelClosed once the actor has gone.
  tavmir_async::Task<std::optional<tavmir::Error>> send_answered(tavmir_store::GenericCommand command) const;
  // The actor's side: `handled`'s outcome goes to the first sender still waiting for a
  // command equal to it.
  void answer(const tavmir_store::GenericCommand& handled, const std::optional<tavmir::Error>& refusal) const;
  // The actor's end: the senders still waiting learn that no answer comes.
  void drop_waiting() const;
  // Never waits; a command that was not queued is dropped.
  Offer try_send(tavmir_store::GenericCommand command) const { return offer(sender_, std::move(command)); }

  const tavmir_async::mpsc::Sender<tavmir_store::GenericCommand>& sender() const { return sender_; }

 private:
  struct Waiting;
  tavmir_async::mpsc::Sender<tavmir_store::GenericCommand> sender_;
  // Shared by the handle's copies.
  std::shared_ptr<Waiting> waiting_;
};

// The dotted tag of the command's kind, as pages send it.
std::string_view wire_name(const tavmir_store::CommandKind& kind);

// The queue, made before anything that sends to it.
std::pair<CommandActorHandle, CommandReceiver> command_channel(std::size_t capacity = kCommandQueueCapacity);

}  // namespace tavmir::process::main::runtime::actors::command
