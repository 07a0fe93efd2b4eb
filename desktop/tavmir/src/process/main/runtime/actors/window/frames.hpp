#pragma once

// A frame from a service on its way to the windows: opened from the service's pool and
// handed to the window actor by shared reference, never copied, never waited for.

#include <string>
#include <string_view>

#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_sample/sample.hpp"
#include "tavmir_shared_pool/consumer.hpp"

namespace tavmir::process::main::runtime::actors::window {

enum class FrameOutcome { Pushed, Undecodable, Dropped };

// Opens `packet` and pushes it on `channel` when `deliver`. A packet that cannot be opened
// is warned as "<undecodable><cause>"; a window actor that has gone is logged as
// "<window_gone><cause>"; a full window queue, and a buffer past what a service may hold
// (which the pool warns of), drop the frame without a line.
FrameOutcome push_frame(const WindowActorHandle& window, const tavmir_shared_pool::ConsumerPool& pool,
                        std::string channel, tavmir_sample::VideoSamplePacket packet, bool deliver,
                        const char* log_target, std::string_view undecodable, std::string_view window_gone);

}  // namespace tavmir::process::main::runtime::actors::window
