/*
 * Wraps a token's cancellation wait in a task whose coroutine frame keeps the token alive.
 */
#include "process/main/runtime/shutdown.hpp"

#include "tavmir_async/async.hpp"

namespace tavmir::process::main::runtime::shutdown {

tavmir_async::Task<void> wait_for_shutdown_signal(tavmir_async::CancellationToken token) {
  co_await token.cancelled();
}

}  // namespace tavmir::process::main::runtime::shutdown
