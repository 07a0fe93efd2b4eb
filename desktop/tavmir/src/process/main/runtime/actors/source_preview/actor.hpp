#pragma once

// The source preview actor: which window previews which capture source. It asks the local
// capture actor to preview exactly the registered sources and turns its preview packets
// into frames on the channel named after the source and audio levels for each window.

#include "process/main/runtime/actors/local_capture/handle.hpp"
#include "process/main/runtime/actors/source_preview/handle.hpp"
#include "process/main/runtime/actors/window/handle.hpp"

namespace tavmir::process::main::runtime::actors::source_preview {

// Makes the queue (100), subscribes to both broadcasts at once and starts the actor
// detached on the current runtime.
SourcePreviewActorHandle spawn(local_capture::LocalCaptureActorHandle local_capture,
                               window::WindowActorHandle window);

}  // namespace tavmir::process::main::runtime::actors::source_preview
