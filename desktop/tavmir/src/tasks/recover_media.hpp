#pragma once

// The body of a "recover_media" request: the recording at the path is repaired in place
// (tavmir_recovery::recover_media_in_place) on the blocking pool, while its progress goes
// to the requester as updates.

#include <filesystem>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_task/kind.hpp"

namespace tavmir::tasks::recover_media {

inline constexpr std::size_t kRecoveryProgressCapacity = 8;

// Fails with "Failed to get input file directory" or "Failed to get input file name" for a
// path the recovery cannot place its copy beside.
void check_recovery_path(const std::filesystem::path& path);

// Sends each fraction as an update until the channel closes or lags.
tavmir_async::Task<void> forward_recovery_progress(tavmir_async::broadcast::Receiver<float> progress,
                                                   std::shared_ptr<tavmir_task::TaskContext> context);

}  // namespace tavmir::tasks::recover_media
