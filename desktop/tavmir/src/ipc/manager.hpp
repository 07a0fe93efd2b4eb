#pragma once

// The main process's end of the main socket: the listener, the accept loop, and the
// connection tasks that tell a second instance from a service by the first frame. The
// requests of second instances go out on a broadcast (32 places) to whoever opens projects
// and deep links.
//
// Every service process has a numbered channel, registered before the process starts: two
// queues of 32 envelopes, one towards the service (its sending end stays with whoever
// started the service) and one from it. A service that connects and registers with its id
// is joined to its channel (once: a second connection with the same id is refused), and two
// tasks move envelopes between the connection and the queues until the service goes. A
// service's frames are bounded by its channel's limits, and what its queues hold by its
// channel's budget (ipc/budget.hpp). A channel stays registered until its receiving end of
// the service's envelopes is gone; it is then forgotten at the next registration.
//
// An accept that fails for want of descriptors or memory is retried every 100 ms, and a run
// of such failures is logged once, not once per attempt.
//
// A connection costs two descriptors and a task, and any process of the user can open them
// without end. Of those that have not registered yet (sent their connect message) at most 64
// are kept (a new one drops the oldest, with one warning per run of drops), and each is
// dropped unless its connect message arrives within 5 seconds. A second instance only
// registers, sends its requests and lingers a second before it closes: at most 32 of them
// are kept the same way, and each is dropped once 5 seconds pass without a whole frame from
// it. Services, whose channels the main process made itself, are not counted and are served
// on whatever happens to the others.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "ipc/budget.hpp"
#include "ipc/envelope.hpp"
#include "ipc/port.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/sync.hpp"

namespace tavmir::ipc::manager {

// One request of a second instance, shared by every subscriber.
using ExternalMessage = std::shared_ptr<const IpcExternalMessage>;

// An envelope from a service with the bytes of its frame, held from the channel's budget
// until the envelope (or what it becomes) is destroyed.
struct ServiceEnvelope {
  IpcServiceMessage message;
  FrameTicket ticket;
};

// The main process's sending end of one channel; copies share the queue.
struct ChannelSender {
  tavmir_async::mpsc::Sender<IpcMainMessage> queue;
  std::uint32_t id = 0;

  // Queues the envelope for the service, waiting for room. Throws tavmir_async::ChannelClosed
  // ("channel closed") once the service's connection has ended.
  Task<void> send(IpcMainMessage message) const;
};

// How far the manager has served a channel's connection: whether a service joined it and,
// once its reader has stopped, that every envelope the reader took from the connection is
// in the channel's incoming queue. An owner whose service has ended can then still take
// what the service sent before it went.
struct ConnectionProgress {
  std::atomic<bool> joined{false};
  tavmir_async::CancellationToken read_to_end;
};

// What create_channel returns for one service.
struct IpcChannel {
  static constexpr std::size_t kCapacity = 32;
  ChannelSender sender;
  tavmir_async::mpsc::Receiver<ServiceEnvelope> incoming;
  std::shared_ptr<ConnectionProgress> progress;

  std::uint32_t id() const { return sender.id; }
  Task<void> send(IpcMainMessage message) const { return sender.send(std::move(message)); }
};

namespace detail {
class BoundedConnections;
}

struct IncomingEntry {
  tavmir_async::mpsc::Sender<ServiceEnvelope> sender;
  std::shared_ptr<FrameBudget> budget;
  FrameLimits limits;
  std::shared_ptr<ConnectionProgress> progress = std::make_shared<ConnectionProgress>();
};

struct IpcManagerState {
  // The sending ends of the channels' incoming queues, kept while their receivers live.
  std::unordered_map<std::uint32_t, IncomingEntry> incoming_senders;
  // The receiving ends of the outgoing queues of channels whose service has not connected.
  std::unordered_map<std::uint32_t, tavmir_async::mpsc::Receiver<IpcMainMessage>> outgoing_receivers;
  // Created without a receiver: requests are lost until somebody subscribes.
  tavmir_async::broadcast::Sender<ExternalMessage> external_sender{32};
  // Channel ids count from 1; 0 marks a second instance.
  std::uint32_t next_channel_id = 1;
  // The connections that have not registered yet, and those of second instances (none kept
  // when null).
  std::shared_ptr<detail::BoundedConnections> unregistered;
  std::shared_ptr<detail::BoundedConnections> external;
};

using SharedState = std::shared_ptr<tavmir_async::Mutex<IpcManagerState>>;

class IpcManagerHandle {
 public:
  static constexpr std::size_t kExternalCapacity = 32;

  // Listens on the main socket and starts accepting (on the current runtime). Throws
  // "Failed to obtain the IPC server address name." or "Failed to create the IPC
  // listener." over the cause.
  static Task<IpcManagerHandle> create(IpcName address);

  // A receiver of the requests published from now on.
  Task<tavmir_async::broadcast::Receiver<ExternalMessage>> subscribe_external() const;

  // Registers the channel of a service about to start, its frames bounded by `limits` and
  // its queues by one frame's worth of bytes. Ids count up from 1. Throws "IPC channel with
  // ID <n> already exists" when the next id is still registered.
  Task<IpcChannel> create_channel(FrameLimits limits = kAnyFrame) const;

  // How many channels are registered now (those let go of count until the next registration).
  Task<std::size_t> registered_channels() const;

  const IpcName& address() const { return address_; }

 private:
  IpcManagerHandle(IpcName address, SharedState state) : address_(std::move(address)), state_(std::move(state)) {}
  IpcName address_;
  SharedState state_;
};

// Serves one accepted connection until it ends; logs its failure, never throws one.
Task<void> handle_connection(LocalStream stream, SharedState state);

}  // namespace tavmir::ipc::manager
