#pragma once

// Clean-up of old log sessions: once per start of the main role, a thread "log-gc" removes
// the oldest session folders beyond the newest `max_sessions`, skipping any that a live
// process still writes (its lock cannot be taken).

#include <cstddef>
#include <filesystem>

namespace tavmir_log::logger::gc {

void spawn_gc_thread(const std::filesystem::path& log_dir, std::size_t max_sessions);
void run_gc(const std::filesystem::path& log_dir, std::size_t max_sessions);

}  // namespace tavmir_log::logger::gc
