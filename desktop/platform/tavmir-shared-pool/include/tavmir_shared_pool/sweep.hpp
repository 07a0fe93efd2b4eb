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
//
// Objects outlive their runtime folder (a logout removes it, lock files and all), so once
// when the main role starts sweep_orphaned_pools also takes this user's objects of scopes
// without a lock file here, when no live process owns or uses them: what /proc shows of the
// processes this user may look into. A scope lives while a process has its pool's lock file
// open (a pool takes it before it makes its first object and keeps it to its end), and an
// object stays while a process has it open or mapped. Objects changed in the last minute
// are left as well: whatever is under way finishes first. Another user's objects are never
// touched; a process whose descriptors cannot be read (one that made itself undumpable) is
// none of ours, as ours never do, and counts for nothing. But from a user namespace of its
// own (a sandbox, `unshare -r`) this user's processes outside it cannot be read at all: a
// sweeper there that finds one of them sweeps no orphans, since any of the objects may be
// theirs.

#include <cstddef>

namespace tavmir_shared_pool {

// The number of scopes swept.
std::size_t sweep_dead_pools();

// The number of objects removed.
std::size_t sweep_orphaned_pools();

}  // namespace tavmir_shared_pool
