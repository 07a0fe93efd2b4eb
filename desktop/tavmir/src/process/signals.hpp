#pragma once

// The signals with which a session ends its programs: SIGTERM, SIGINT and SIGHUP. The
// first is an ordinary end, handed to whoever watches for it (the main role's window loop,
// a service's main thread); a second one ends the process at once, as the signal does by
// default. A handler and a pipe rather than a blocked mask: any thread may take the
// signal, and child processes start with the signals as they were.

#include <functional>
#include <string>

#include "tavmir_async/cancel.hpp"

namespace tavmir::process::signals {

// Installs the handler; once per process. Without it (or when its pipe cannot be made)
// the signals keep their default.
void install();

// Wakes a `wait`, from any thread.
void wake();

// Blocks the calling thread until `done` is cancelled (looked at on every wake and twice a
// second). The first end signal calls `on_signal` with its number, on this thread.
void wait(const tavmir_async::CancellationToken& done, const std::function<void(int)>& on_signal);

// "SIGTERM".
std::string name(int signal);

}  // namespace tavmir::process::signals
