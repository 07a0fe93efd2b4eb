#pragma once

// The shared parts that the local capture actor's requests and events carry: every
// subscriber of an event gets the same sample or error.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

// The previews of one session's service that wait for the actor, the newest of each source
// and kind (video or audio): one not yet handled is superseded by the next rather than queued
// behind it, so that the actor never opens a preview whose buffer the service let go of for
// newer ones. `woken`: a request to take them is queued or on its way.
struct WaitingPreviews {
  struct Preview {
    tavmir::service::LocalCaptureServiceMessage message;
    FrameTicketPtr ticket;
  };
  std::mutex mutex;
  std::map<std::pair<bool, std::string>, Preview> previews;
  bool woken = false;
};
using WaitingPreviewsPtr = std::shared_ptr<WaitingPreviews>;

}  // namespace tavmir::process::main::runtime::actors::local_capture
