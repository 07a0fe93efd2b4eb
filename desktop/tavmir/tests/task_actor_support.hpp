#pragma once

// Runs a test body against a real task actor, whose workers connect to the IPC manager at
// the test's main socket.

#include <chrono>
#include <utility>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async/time.hpp"

namespace task_actor_support {

// `body(actor)` is awaited on a runtime of the calling thread.
template <class F>
void run_with_task_actor(tavmir::ipc::IpcName address, F body, std::shared_ptr<tavmir_task::TaskCache> cache = nullptr,
                         tavmir::process::main::runtime::actors::task::TaskActorOptions options = {}) {
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on([](F body, tavmir::ipc::IpcName address, std::shared_ptr<tavmir_task::TaskCache> cache,
                      tavmir::process::main::runtime::actors::task::TaskActorOptions options) -> tavmir_async::Task<void> {
    auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
    tavmir::process::main::runtime::actors::task::TaskActorHandle actor =
        tavmir::process::main::runtime::actors::task::spawn(manager, std::move(cache), std::move(options));
    co_await body(actor);
  }(std::move(body), std::move(address), std::move(cache), std::move(options)));
  // The actor's detached loops end on the cancellation that dropping it sent: let them see it
  // before the runtime goes, or their suspended frames are left behind.
  runtime.block_on(tavmir_async::sleep(std::chrono::milliseconds(50)));
}

}  // namespace task_actor_support
