#pragma once

// The playback actor: one "playback" service for the project that the front end registered,
// kept current with the store, its frames shown on the channel "playback", its reports
// written back as "playback.update", replaced after a crash.

#include <chrono>
#include <string>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/playback/handle.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "service/handle.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::playback {

// A service that keeps failing is spawned again after a growing pause, and not at all once
// it has crashed `max_crashes` times without a healthy spell between.
struct RestartPolicy {
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::milliseconds healthy_after{60'000};
  int max_crashes = 5;
};

struct PlaybackActorOptions {
  tavmir::service::handle::SpawnOptions service;
  RestartPolicy restarts;
};

inline constexpr std::int32_t kMaxRenderSide = 16'384;

// Makes the queue (100), subscribes to the store and starts the actor detached on the
// current runtime. Nothing is spawned before the first registration.
PlaybackActorHandle spawn(tavmir::ipc::manager::IpcManagerHandle ipc, tavmir_shared_pool::ConsumerPool pool,
                          tavmir_store::manager::StoreManager store, command::CommandActorHandle commands,
                          window::WindowActorHandle window, PlaybackActorOptions options = {});

// The service's layer boxes as the store keeps them; sizes above 2^31 - 1 saturate.
tavmir_store::VideoMetadata store_video_metadata(const tavmir_render::VideoMetadata& metadata);

}  // namespace tavmir::process::main::runtime::actors::playback
