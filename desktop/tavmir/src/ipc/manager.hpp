#pragma once

// The main process's end of the main socket: the listener, the accept loop, and the
// connection tasks that tell a second instance from a service by the first frame. The
// requests of second instances go out on a broadcast (32 places) to whoever opens projects
// and deep links.
//
// The channels of service processes come with the service handles; until then a service
// that registers finds no channel of its id.
//
// An accept that fails for want of descriptors or memory is retried every 100 ms, and a run
// of such failures is logged once, not once per attempt.
//
// A connection that has not registered yet (sent its connect message) costs two descriptors
// and a task, and any process of the user can open them without end: at most 64 such
// connections are kept (a new one drops the oldest, with one warning per run of drops), and
// each is dropped unless its connect message arrives within 5 seconds. Registered peers are
// not counted and are served on whatever happens to the others.

#include <cstdint>
#include <memory>

#include "ipc/envelope.hpp"
#include "ipc/port.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/sync.hpp"

namespace tavmir::ipc::manager {

// One request of a second instance, shared by every subscriber.
using ExternalMessage = std::shared_ptr<const IpcExternalMessage>;

namespace detail {
class UnregisteredConnections;
}

struct IpcManagerState {
  // Created without a receiver: requests are lost until somebody subscribes.
  tavmir_async::broadcast::Sender<ExternalMessage> external_sender{32};
  // Channel ids count from 1; 0 marks a second instance.
  std::uint32_t next_channel_id = 1;
  // The connections that have not registered yet (none kept when null).
  std::shared_ptr<detail::UnregisteredConnections> unregistered;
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

  const IpcName& address() const { return address_; }

 private:
  IpcManagerHandle(IpcName address, SharedState state) : address_(std::move(address)), state_(std::move(state)) {}
  IpcName address_;
  SharedState state_;
};

// Serves one accepted connection until it ends; logs its failure, never throws one.
Task<void> handle_connection(LocalStream stream, SharedState state);

}  // namespace tavmir::ipc::manager
