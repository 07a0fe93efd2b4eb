#pragma once

// The shared parts that the local capture actor's requests and events carry: every
// subscriber of an event gets the same sample or error.

#include <memory>

#include "ipc/budget.hpp"
#include "tavmir_service_model/messages.hpp"

namespace tavmir_sample {
class VideoSample;
class AudioSample;
}  // namespace tavmir_sample

namespace tavmir::process::main::runtime::actors::local_capture {

using VideoSamplePtr = std::shared_ptr<const tavmir_sample::VideoSample>;
using AudioSamplePtr = std::shared_ptr<const tavmir_sample::AudioSample>;
using LocalCaptureErrorPtr = std::shared_ptr<const tavmir::service::LocalCaptureError>;
// Holds a service message's frame bytes from the channel's budget until it is handled.
using FrameTicketPtr = std::shared_ptr<tavmir::ipc::FrameTicket>;

}  // namespace tavmir::process::main::runtime::actors::local_capture
