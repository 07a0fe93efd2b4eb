#pragma once

// A stand-in for an absent actor, for the tests of code that sends to one (the command
// effects): it has a queue of the right size and the parts a handle has, and answers every
// request, in the log, as not available.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/module/actor.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir_store::manager {
class StoreManager;
}

namespace tavmir::ipc::manager {
class IpcManagerHandle;
}

namespace tavmir_shared_pool {
class ConsumerPool;
}

namespace tavmir::process::main::runtime::actors {

namespace task {
class TaskActorHandle;
}

namespace recovery {
class RecoveryActorHandle;
}

namespace local_capture {
class LocalCaptureActorHandle;
}

inline constexpr const char* kPlaceholderLogTarget = "tavmir::process::main::runtime::actors";

// One request to an absent actor: only its name is kept.
struct PlaceholderRequest {
  std::string name;
};

// The runtime cancels `shutdown_token` to stop the actor; it cancels `stopped_token` when
// its loop has ended.
struct PlaceholderStopPair {
  tavmir_async::CancellationToken shutdown_token;
  tavmir_async::CancellationToken stopped_token;
};

// Cloneable; every clone reaches the same placeholder.
class PlaceholderHandle {
 public:
  PlaceholderHandle(std::string actor, tavmir_async::mpsc::Sender<PlaceholderRequest> sender)
      : actor_(std::make_shared<const std::string>(std::move(actor))), sender_(std::move(sender)) {}

  // Waits for room; throws tavmir_async::ChannelClosed ("channel closed") once it has gone.
  tavmir_async::Task<void> send(std::string request) const;
  // Never waits; a request that was not queued is dropped.
  Offer try_send(std::string request) const { return offer(sender_, PlaceholderRequest{std::move(request)}); }

  const std::string& actor() const { return *actor_; }
  const tavmir_async::mpsc::Sender<PlaceholderRequest>& sender() const { return sender_; }

 private:
  std::shared_ptr<const std::string> actor_;
  tavmir_async::mpsc::Sender<PlaceholderRequest> sender_;
};

// The actors that the runtime stops and waits for.
struct StoppingPlaceholderHandle {
  PlaceholderHandle requests;
  PlaceholderStopPair stop;
};

// The text every request to `actor` fails with: "The <actor> actor is not available yet".
std::string not_available_text(std::string_view actor);

// Starts a placeholder with a queue of `capacity` on the current runtime. Each request is
// logged at error level as "Failed to handle <actor> request '<name>': The <actor> actor
// is not available yet"; the task ends when its queue closes.
PlaceholderHandle spawn_placeholder(std::string actor, std::size_t capacity);
// The same, ending also when its `shutdown_token` is cancelled, and then cancelling its
// `stopped_token`.
StoppingPlaceholderHandle spawn_stopping_placeholder(std::string actor, std::size_t capacity);


}  // namespace tavmir::process::main::runtime::actors
