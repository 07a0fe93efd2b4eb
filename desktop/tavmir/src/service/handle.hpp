#pragma once

// The main process's end of one service process, one generic unit per kind of service.
//
// `spawn` registers a channel with the IPC manager, starts this executable (or the program
// of SpawnOptions) as "service --service <name> --ipc <address> [--enable-gpu]", queues the
// start arguments and starts the message pump: a task that carries typed messages between
// the owner and the service (each converted from or to JSON once, there) and watches the
// process. The owner takes the service's messages with `take_receiver`, sends with `send`,
// reads the status with `lock_state` and ends the service with `terminate`. Destroying a
// handle terminates its service in the background (3 s, then a kill), on the runtime that
// spawned it, from whatever thread it is destroyed on.
//
// A service that crashed shows as Exited {success false, requested false}; its owner's
// receiver ends after its last message, and a new handle starts a new process. Every wait of
// the pump also watches the end of the process and the cancellation, so that a service that
// dies before it connects is noticed, and a cancelled pump always kills.
//
// A kind is a type with:
//   static constexpr std::string_view kName;            // "source_detect"
//   using Args, MainMessage, ServiceMessage;            // model types with JSON forms
//   static constexpr ipc::FrameLimits kFrameLimits;     // the largest frame it may send
// Its handle is instantiated once, in the kind's own source (handle_impl.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/budget.hpp"
#include "ipc/manager.hpp"
#include "ipc/port.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_async/time.hpp"

namespace tavmir::service::handle {

using tavmir_async::Task;

struct ServiceStatus {
  enum class State { Starting, Ready, Exited };
  State state = State::Starting;
  bool success = false;    // Exited: the process ended with exit code 0
  bool requested = false;  // Exited: terminate had been asked for when the end was seen
  int signal = 0;          // Exited: the signal that ended it (SIGKILL: a kill, the kernel's for memory too)

  static ServiceStatus exited(bool success, bool requested, int signal = 0) {
    return {State::Exited, success, requested, signal};
  }
  bool is_exited() const { return state == State::Exited; }
  bool operator==(const ServiceStatus&) const = default;
};

// A message of the service with the bytes of its frame, held from its channel's budget
// until the message is destroyed.
template <class T>
struct Received {
  T message;
  ipc::FrameTicket ticket;
};

template <class T>
using ServiceReceiver = tavmir_async::mpsc::Receiver<Received<T>>;

struct SpawnOptions {
  // This process's own executable: the running build, also after an upgrade.
  std::filesystem::path program = "/proc/self/exe";
};

inline constexpr std::size_t kTypedCapacity = 128;
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::seconds kDropLimit{3};
inline constexpr std::string_view kTarget = "tavmir::service::handle";

// The arguments after the program: "service", "--service", the name, "--ipc", the port,
// and "--enable-gpu" when asked.
std::vector<std::string> service_command_line(std::string_view name, const ipc::IpcPort& port, bool enable_gpu);

// Joins the calling thread to the thread apartment that the recording service needs. Linux
// has no apartments: it succeeds doing nothing.
void init_com_for_service_thread();

// "service_handle: [name=<name>, pid=<pid>"; texts continue it with "] ".
std::string handle_prefix(std::string_view name, std::uint32_t pid);

template <class Kind>
struct ServiceState {
  std::string name;
  std::optional<tavmir_async::mpsc::Sender<typename Kind::MainMessage>> outgoing;
  std::optional<ServiceReceiver<typename Kind::ServiceMessage>> incoming;
  std::uint32_t pid = 0;
  ServiceStatus status;
  bool exit_requested = false;
};

template <class Kind>
using SharedServiceState = std::shared_ptr<tavmir_async::Mutex<ServiceState<Kind>>>;

// The status recorded in a shared state (see ServiceHandle::shared_state).
template <class Kind>
Task<ServiceStatus> read_status(SharedServiceState<Kind> state) {
  auto guard = co_await state->lock();
  co_return guard->status;
}

template <class Kind>
class ServiceHandle {
 public:
  using Args = typename Kind::Args;
  using MainMessage = typename Kind::MainMessage;
  using ServiceMessage = typename Kind::ServiceMessage;

  // Returns once the channel is registered, the process started and its arguments queued;
  // it does not wait for the service. Throws the channel's, the process's or the
  // arguments' error (a started process is then killed).
  static Task<ServiceHandle> spawn(ipc::manager::IpcManagerHandle ipc, Args args, bool enable_gpu,
                                   SpawnOptions options = {});

  ServiceHandle(ServiceHandle&&) noexcept = default;
  ServiceHandle& operator=(ServiceHandle&& other) noexcept;
  ~ServiceHandle();

  // The service's messages in the order sent; the queue ends after the end of the process
  // has been recorded. Throws "<prefix>] service is already terminated" or "<prefix>]
  // service receiver is not available" (taken already).
  Task<ServiceReceiver<ServiceMessage>> take_receiver();

  // Queues a message for the service (128 places, waited for without holding the status).
  // Throws "<prefix>] service is already terminated" once its end is recorded, and
  // "<prefix>] failed to send message to service: channel closed" once the pump has
  // stopped taking messages.
  Task<void> send(MainMessage message);

  Task<ServiceStatus> lock_state();

  // Sends Exit (waiting at most `limit` for room), then looks every 50 ms whether the
  // process has ended; once `limit` has passed it has it killed and returns at once. Never
  // fails.
  Task<void> terminate(tavmir_async::Duration limit);

  std::uint32_t pid() const { return pid_; }
  std::uint32_t channel_id() const { return channel_.id; }
  // For a watcher that outlives its reads of the handle: the status as the pump records it.
  const SharedServiceState<Kind>& shared_state() const { return state_; }

 private:
  ServiceHandle(SharedServiceState<Kind> state, ipc::manager::ChannelSender channel,
                tavmir_async::CancellationToken cancel, tavmir_async::Executor executor, std::uint32_t pid)
      : state_(std::move(state)),
        channel_(std::move(channel)),
        cancel_(std::move(cancel)),
        executor_(std::move(executor)),
        pid_(pid) {}
  void drop();

  SharedServiceState<Kind> state_;
  ipc::manager::ChannelSender channel_;
  tavmir_async::CancellationToken cancel_;
  tavmir_async::Executor executor_;  // of the runtime that spawned it
  std::uint32_t pid_ = 0;
};

}  // namespace tavmir::service::handle
