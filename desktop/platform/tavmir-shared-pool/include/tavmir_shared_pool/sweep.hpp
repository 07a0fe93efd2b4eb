#pragma once

// Clean-up after pools that died without ending (a killed service process): their objects
// would hold memory until the next boot. A pool holds the named lock "tavmir-pool-<scope>"
// for life, so a scope of this user's objects in /dev/shm whose lock file is in this
// runtime folder and can be taken belongs to a dead pool: its objects are unlinked (views
// of them stay valid) and its lock file removed. Scopes without a lock file here belong to
// pools of another runtime folder and are left alone.
//
// Runs at a pool's first allocation, in ConsumerPool::collect_garbage and once when the
// main role starts. Never throws; what cannot be swept is logged at debug level.

#include <cstddef>

namespace tavmir_shared_pool {

// The number of scopes swept.
std::size_t sweep_dead_pools();

}  // namespace tavmir_shared_pool
