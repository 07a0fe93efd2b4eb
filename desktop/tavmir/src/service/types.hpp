#pragma once

// What a service's code gets from the service host (process/service), and how it sends.
//
// The hand-over: the start arguments read into the service's record, the IPC client (shared
// by whatever tasks of the service send), the channel of the typed messages of the main
// process (32 places; it ends when the main process closes the connection) and the token
// that the host cancels when the main process sends Exit.
//
// `ServiceSender` writes a message as JSON and queues it on the client as one Payload
// envelope; it returns once the envelope is queued, and fails with the conversion's error
// or the client's ("channel closed") once the client has stopped writing.

#include <memory>
#include <utility>

#include "ipc/client.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_service_model/messages.hpp"
#include "tavmir_task/task.hpp"

namespace tavmir::service::types {

using tavmir_async::Task;

inline constexpr std::size_t kIncomingCapacity = 32;

template <class Args, class MainMessage>
struct HandOver {
  Args args;
  std::shared_ptr<ipc::client::IpcClient> client;
  tavmir_async::mpsc::Receiver<MainMessage> incoming;
  tavmir_async::CancellationToken token;
};

class ServiceSender {
 public:
  explicit ServiceSender(std::shared_ptr<ipc::client::IpcClient> client) : client_(std::move(client)) {}

  template <class Message>
  Task<void> send(Message message) const {
    auto value = tavmir_serde::to_json_value(message);
    ipc::IpcServiceMessage envelope = ipc::IpcServiceMessage::Payload{std::move(value)};
    co_await client_->send(std::move(envelope));
  }

  Task<void> send_source_detect(SourceDetectServiceMessage message) const { return send(std::move(message)); }
  Task<void> send_local_capture(LocalCaptureServiceMessage message) const { return send(std::move(message)); }
  Task<void> send_playback(PlaybackServiceMessage message) const { return send(std::move(message)); }
  Task<void> send_player(PlayerServiceMessage message) const { return send(std::move(message)); }
  Task<void> send_task_worker(tavmir_task::TaskWorkerServiceMessage message) const { return send(std::move(message)); }

 private:
  std::shared_ptr<ipc::client::IpcClient> client_;
};

}  // namespace tavmir::service::types
