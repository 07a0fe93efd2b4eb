#pragma once

// The "source_detect" service: the machine's capture sources for the main process. It makes
// a source manager, sends the whole list once (SourcesUpdated, even when empty), then every
// change that the manager broadcasts, until the main process sends Exit. It reads no message
// of the main process (there are none).

#include "service/types.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_capture/source.hpp"
#include "tavmir_capture/source_manager.hpp"
#include "tavmir_service_model/messages.hpp"

namespace tavmir::service::services::source_detect {

using HandOver = types::HandOver<SourceDetectArgs, SourceDetectMainMessage>;

// Succeeds only through Exit; fails with the manager's first enumeration, a send that
// fails, or a receiver of the changes that fell behind by more than 32 passes.
tavmir_async::Task<void> run(HandOver hand_over,
                             tavmir_capture::source::SourceManagerOptions options = {});

// What the main process is told of one entry of the source list.
tavmir_store::service::SourceMetadata metadata(const tavmir_capture::SourceEntry& entry);

}  // namespace tavmir::service::services::source_detect
