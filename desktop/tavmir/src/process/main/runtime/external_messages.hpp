#pragma once

// The requests of second instances (open a project path or a deep link), in the place of
// the external-command actor until it exists: each is logged as not handled yet.

#include "tavmir_async/task.hpp"

namespace tavmir::ipc::manager {
class IpcManagerHandle;
}

namespace tavmir::process::main::runtime {

// Subscribes now (so no request after the return is missed) and starts the task that logs
// each request at warning level, "Not handled yet: request from a second instance: " and
// the request's debug text. The task ends when the IPC manager's broadcast closes.
tavmir_async::Task<void> log_external_messages(tavmir::ipc::manager::IpcManagerHandle ipc);

}  // namespace tavmir::process::main::runtime
