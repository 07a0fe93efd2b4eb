#pragma once

// The "waveform/<project id>/<media id>" answer of the media actor's resource service: the
// media's file from the store, its "compute_waveform" task through the task actor (cached
// results by the file's size and time), the bytes as a JSON list of numbers. Only the
// application's own origin may read it. The media actor calls it once it lands.

#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_window/resource.hpp"

namespace tavmir::process::main::runtime::actors::media {

tavmir_async::Task<tavmir_window::resource::ResourceResponse> serve_waveform(
    tavmir_window::resource::ResourceRequest request, const tavmir_store::manager::StoreManager& store,
    const task::TaskActorHandle& tasks);

}  // namespace tavmir::process::main::runtime::actors::media
