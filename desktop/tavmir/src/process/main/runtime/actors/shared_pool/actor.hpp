#pragma once

// The shared-pool clean-up actor: the timer that makes the process's consumer pool give
// back the mappings that stayed idle. A pause of two seconds lies between the end of one
// collection and the start of the next; the collection runs on the blocking pool.

#include <chrono>
#include <functional>

#include "tavmir_async/task.hpp"

namespace tavmir_shared_pool {
class ConsumerPool;
}

namespace tavmir::process::main::runtime::actors::shared_pool {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::shared_pool";
inline constexpr std::chrono::milliseconds kCollectPeriod{2000};

// One collection; throws what failed.
using Collect = std::function<void()>;

// Starts the actor on the current runtime over the pool's collection; it runs until the
// runtime goes.
void spawn(const tavmir_shared_pool::ConsumerPool& pool, std::chrono::milliseconds period = kCollectPeriod);

// The loop: sleep `period`, collect, log a failure as "Failed to run shared pool garbage
// collection: ", again.
tavmir_async::Task<void> run(Collect collect, std::chrono::milliseconds period);

}  // namespace tavmir::process::main::runtime::actors::shared_pool
