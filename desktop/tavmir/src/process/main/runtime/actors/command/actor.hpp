#pragma once

// The command actor: the store's one writer. Commands are handled strictly one after
// another, in queue order: usage event, pre-store effect, store step, post-store effect.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::process::main::runtime::actors::command {

// The runtime cancels `shutdown_token` to ask the actor to stop; the actor cancels
// `stopped_token` once its loop has ended.
struct StopPair {
  tavmir_async::CancellationToken shutdown_token;
  tavmir_async::CancellationToken stopped_token;
};

class CommandActor {
 public:
  CommandActor(CommandActorContext context, CommandReceiver receiver, StopPair stop);

  // Ends on the shutdown token or a closed queue; commands still queued are dropped then.
  tavmir_async::Task<void> run();

 private:
  tavmir_async::Task<void> handle(tavmir_store::GenericCommand command);
  void report(const tavmir::Error& error) const;

  CommandActorContext context_;
  CommandReceiver receiver_;
  StopPair stop_;
};

// Starts the loop detached on the current runtime and returns its stop pair; it does not
// wait for the loop to begin.
StopPair spawn(CommandActorContext context, CommandReceiver receiver);

// The usage event that a command records before anything else, if any.
std::optional<std::string> usage_event_of(const tavmir_store::GenericCommand& command);

// The warning for an effect step that took longer than 10 ms, or none.
std::optional<std::string> slow_step_warning(std::string_view wire_name, std::chrono::nanoseconds elapsed,
                                             bool post_store);

}  // namespace tavmir::process::main::runtime::actors::command
