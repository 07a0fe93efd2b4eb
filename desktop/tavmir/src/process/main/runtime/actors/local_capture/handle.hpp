#pragma once

// The local capture actor's handle, requests and events (local_capture.tvs). The command
// effects, the recording and the source preview actors send through it.

#include <cstddef>

#include "process/main/runtime/actors/local_capture/types.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_local_capture_actor_model/local_capture_interface.hpp"

namespace tavmir::process::main::runtime::actors::local_capture {

inline constexpr std::size_t kLocalCaptureQueueCapacity = 8;
// Every event, previews among them: 10 kept for a slow reader.
inline constexpr std::size_t kEventCapacity = 10;
// The reports without previews: a recording's status, media, errors and crashes survive a
// burst of preview frames.
inline constexpr std::size_t kReportCapacity = 256;

using EventSender = LocalCaptureActorHandle::EventSender;
using EventReceiver = tavmir_async::broadcast::Receiver<LocalCaptureEvent>;

}  // namespace tavmir::process::main::runtime::actors::local_capture
