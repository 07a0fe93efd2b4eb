#pragma once

// The two waits of the stop protocol of the actors that must end cleanly (window, command,
// local capture, player): the runtime cancels `shutdown_token`, the actor cancels
// `stopped_token` once its loop has ended.

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::process::main::runtime::shutdown {

// Resolves once the token is cancelled, at once if it already is. The token is taken by
// value: the wait may outlive the caller's copy.
tavmir_async::Task<void> wait_for_shutdown_signal(tavmir_async::CancellationToken token);

// Resolves once the pair's `stopped_token` is cancelled.
template <typename StopPair>
tavmir_async::Task<void> wait_for_stopped(const StopPair& pair) {
  return wait_for_shutdown_signal(pair.stopped_token);
}

}  // namespace tavmir::process::main::runtime::shutdown
