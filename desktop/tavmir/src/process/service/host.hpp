#pragma once

// The service host: what the thread "runtime" of a service process runs. It connects to
// the main process, receives the start arguments and runs the service named on the
// command line, and records whether it succeeded.

#include <mutex>
#include <optional>
#include <string>

#include "ipc/port.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/runtime.hpp"

namespace tavmir::process::service {

// Written once by the service when it ends, read by the main thread after the join.
struct ServiceSuccess {
  std::mutex mutex;
  std::optional<bool> value;  // none: the service never finished
};

// Runs `run` on the runtime, then cancels the token (also when `run` ends by a fatal stop,
// so that the main thread never waits for a token nobody will cancel) and shuts the
// runtime down.
void service_thread_main(tavmir_async::Runtime runtime, std::string name, ipc::IpcPort port,
                         std::shared_ptr<ServiceSuccess> success, tavmir_async::CancellationToken token);

// The service's top-level task: runs it, logs a failure, records the outcome, and waits a
// little (0.3 s after success, 1.5 s after failure) so that its last messages get out.
tavmir_async::Task<void> run(std::string name, ipc::IpcPort port, std::shared_ptr<ServiceSuccess> success);

// Connects, registers, takes the start arguments and runs the named service. Fails with
// "Failed to receive arguments", "Expected arguments message" or "Unknown service: <name>".
tavmir_async::Task<void> run_service_handler(ipc::IpcPort port, std::string name);

}  // namespace tavmir::process::service
