#pragma once

// A second start while a primary instance runs: the project path or deep link goes to the
// primary instance over its main socket, as an external client (channel 0).

#include <optional>
#include <string>

#include "ipc/port.hpp"

namespace tavmir::process::main {

// Sends Register 0, then the project request, then the deep-link request, each given one
// only. Succeeds once the running instance has read them all and still holds the
// connection a second later; throws otherwise (nobody listens, the connection ends, or
// the requests are not read within a time limit).
tavmir_async::Task<void> run_secondary_instance(ipc::IpcPort address, std::optional<std::string> project_path,
                                  std::optional<std::string> deep_link);

}  // namespace tavmir::process::main
