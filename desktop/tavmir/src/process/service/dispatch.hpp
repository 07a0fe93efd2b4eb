#pragma once

// The hand-over to one kind of service: its arguments read into its record, the forwarder of
// the main process's messages into the service's typed channel, Ready, then its body.
// Instantiated where a table is made (JSON and the async toolkit's waits: heavy).

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>
#include <variant>

#include "process/service/host.hpp"
#include "service/types.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/raw_json.hpp"

namespace tavmir::process::service {

inline constexpr std::string_view kTarget = "tavmir::process::service";

// Decodes each Payload into the service's main message and puts it into its channel (waiting
// while 32 wait there); Exit cancels the token. Ends on Exit, at the end of the client's
// queue, or when nobody takes the messages any more; only Exit cancels.
template <class MainMessage>
tavmir_async::Task<void> forward_incoming_messages(tavmir_async::mpsc::Receiver<ipc::IpcMainMessage> incoming,
                                                   tavmir_async::mpsc::Sender<MainMessage> channel,
                                                   tavmir_async::CancellationToken token) {
  while (true) {
    std::optional<ipc::IpcMainMessage> envelope = co_await incoming.recv();
    if (!envelope) {
      // How the main process ends a one-shot task worker, and what a quit leaves: an end in
      // order, not a failure.
      tavmir_log::info(kTarget, "Incoming IPC channel closed");
      co_return;
    }
    if (auto* payload = std::get_if<ipc::IpcMainMessage::Payload>(&envelope->value)) {
      std::optional<MainMessage> message;
      try {
        message.emplace(payload->value.template read<MainMessage>());
      } catch (const std::exception&) {
        tavmir_log::error(kTarget, "Failed to deserialize incoming message: {}",
                          tavmir::Error::from_current().alternate_form());
        continue;
      }
      bool delivered = true;
      try {
        co_await channel.send(std::move(*message));
      } catch (const tavmir_async::ChannelClosed&) {
        delivered = false;
      }
      if (!delivered) {
        tavmir_log::error(kTarget, "Failed to forward incoming message: channel closed");
        co_return;
      }
      continue;
    }
    if (std::holds_alternative<ipc::IpcMainMessage::Exit>(envelope->value)) {
      tavmir_log::debug(kTarget, "Received exit message, sending termination signal to handler...");
      token.cancel();
      co_return;
    }
    tavmir_log::warn(kTarget, "Unexpected message: {}", *envelope);
  }
}

template <class Args, class MainMessage, class Body>
tavmir_async::Task<void> hand_over(Body body, std::string name, tavmir_serde::RawJson value,
                                   std::shared_ptr<ipc::client::IpcClient> client,
                                   tavmir_async::mpsc::Receiver<ipc::IpcMainMessage> incoming) {
  tavmir_log::debug(kTarget, "Running service handler for {} with args: {}", name,
                    value.text());
  Args args = value.read<Args>();
  // Exit cancels it, and so does an end signal to the process.
  tavmir_async::CancellationToken token = end_requested().child_token();
  auto [tx, rx] = tavmir_async::mpsc::channel<MainMessage>(tavmir::service::types::kIncomingCapacity);
  // Started before Ready: whatever the main process sends after the arguments waits for it.
  tavmir_async::spawn(forward_incoming_messages<MainMessage>(std::move(incoming), std::move(tx), token)).detach();
  ipc::IpcServiceMessage ready = ipc::IpcServiceMessage::Ready{};
  co_await client->send(std::move(ready));
  auto bundle = tavmir::service::types::HandOver<Args, MainMessage>{std::move(args), std::move(client), std::move(rx),
                                                                    token};
  co_await body(std::move(bundle));
}

// A table entry for a service with arguments `Args` and main messages `MainMessage`, whose
// body takes the hand-over (HandOver<Args, MainMessage>) and returns a Task<void>.
template <class Args, class MainMessage, class Body>
ServiceBody typed_service(Body body) {
  return [body](std::string name, tavmir_serde::RawJson value, std::shared_ptr<ipc::client::IpcClient> client,
                tavmir_async::mpsc::Receiver<ipc::IpcMainMessage> incoming) {
    return hand_over<Args, MainMessage>(body, std::move(name), std::move(value), std::move(client),
                                        std::move(incoming));
  };
}

}  // namespace tavmir::process::service
