#pragma once

// The service host: what the thread "runtime" of a service process runs. It connects to
// the main process, registers with its channel id, receives the start arguments, looks the
// named service up in its table, and hands over to it: the arguments read into the
// service's record, the IPC client, the channel of the main process's typed messages (fed
// by the forwarder of dispatch.hpp) and the token cancelled on Exit, after answering Ready.
// It records whether the service succeeded; a failure is logged and reported.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/client.hpp"
#include "ipc/port.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_serde/json_value.hpp"

namespace tavmir::process::service {

// Written once by the service when it ends, read by the main thread after the join.
struct ServiceSuccess {
  std::mutex mutex;
  std::optional<bool> value;  // none: the service never finished
};

// One service of the table: run after the handshake with its name, the text of its
// arguments, the client and the client's queue of the main process's envelopes. It answers
// Ready itself once its arguments are read (see typed_service in dispatch.hpp).
using ServiceBody = std::function<tavmir_async::Task<void>(
    std::string name, tavmir_serde::RawJson args, std::shared_ptr<ipc::client::IpcClient> client,
    tavmir_async::mpsc::Receiver<ipc::IpcMainMessage> incoming)>;

// The services by name (compared byte for byte).
using ServiceTable = std::map<std::string, ServiceBody, std::less<>>;

// This build's table: the services that service/kinds.tvs declares, each with its body.
const ServiceTable& product_services();

// Cancelled when the process is asked to end from outside (a session's end signal): the
// token handed to a service follows it, so the service ends as on Exit.
const tavmir_async::CancellationToken& end_requested();

// Runs `run` on the runtime, then cancels the token (also when `run` ends by a fatal stop,
// so that the main thread never waits for a token nobody will cancel) and shuts the
// runtime down.
void service_thread_main(tavmir_async::Runtime runtime, std::string name, ipc::IpcPort port,
                         std::shared_ptr<ServiceSuccess> success, tavmir_async::CancellationToken token,
                         const ServiceTable& table);

// The service's top-level task: runs it, logs and reports a failure, records the outcome,
// and waits a little (0.3 s after success, 1.5 s after failure) so that its last messages
// get out, once the main process has read what the service queued (at most 5 s).
tavmir_async::Task<void> run(std::string name, ipc::IpcPort port, std::shared_ptr<ServiceSuccess> success,
                             const ServiceTable& table);

// Connects, registers, takes the start arguments and runs the named service. Fails with
// "Failed to receive arguments", "Expected arguments message", "Unknown service: <name>",
// or the service's own error. `connected`, when given, receives the connection to the main
// process as soon as there is one.
tavmir_async::Task<void> run_service_handler(ipc::IpcPort port, std::string name, const ServiceTable& table,
                                             std::shared_ptr<ipc::client::IpcClient>* connected = nullptr);

}  // namespace tavmir::process::service
