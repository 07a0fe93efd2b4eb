#pragma once

// The media actor: for each opened project it finds the medias' files in the bundle's
// "medias" folder, has the store record where they lie (or mark a media without a file as
// failed), ends the takes that were cut short while they were recorded (at their files' last
// write), and hands interrupted recordings to the recovery actor once the store shows their
// locations. Its handle is also the media resource service of the browser views
// ("thumbnail", "take_thumbnail", "waveform"), whose pictures and waveforms are tasks.

#include <cstddef>
#include <filesystem>
#include <string>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/recovery/actor.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_window/resource.hpp"
#include "util/wait.hpp"

namespace tavmir::process::main::runtime::actors::media {

inline constexpr std::size_t kMediaQueueCapacity = 16;
inline constexpr std::chrono::seconds kLocationWait{2};

struct ResolveMedias {
  std::string project_id;
  std::filesystem::path project_path;
};

class MediaActorHandle final : public tavmir_window::resource::ResourceService {
 public:
  MediaActorHandle(tavmir_store::manager::StoreManager store, task::TaskActorHandle tasks,
                   tavmir_async::mpsc::Sender<ResolveMedias> sender)
      : store_(std::move(store)), tasks_(std::move(tasks)), sender_(std::move(sender)) {}

  // Queues the resolution, waiting for room only. Throws tavmir_async::ChannelClosed once
  // the actor has ended.
  tavmir_async::Task<void> resolve_medias(std::string project_id, std::filesystem::path project_path) const;

  bool accepts(const tavmir_window::resource::ResourceRequest& request) const override;
  tavmir_async::Task<tavmir_window::resource::ResourceResponse> handle(
      tavmir_window::resource::ResourceRequest request) const override;

 private:
  tavmir_store::manager::StoreManager store_;
  task::TaskActorHandle tasks_;
  tavmir_async::mpsc::Sender<ResolveMedias> sender_;
};

// One resolution, as the actor's loop runs it; throws what ends it.
tavmir_async::Task<void> resolve_project_medias(ResolveMedias request, tavmir_store::manager::StoreManager store,
                                                command::CommandActorHandle commands,
                                                recovery::RecoveryActorHandle recovery,
                                                const tavmir::util::wait::WaitClock& clock);

// Starts the loop on the current runtime. `clock` (the locations' wait) must outlive it.
MediaActorHandle spawn(tavmir_store::manager::StoreManager store, task::TaskActorHandle tasks,
                       recovery::RecoveryActorHandle recovery, command::CommandActorHandle commands,
                       const tavmir::util::wait::WaitClock& clock = tavmir::util::wait::steady_clock());

// The "thumbnail" time parameter: a whole decimal number (sign, exponent, "inf", "nan"
// accepted), else 0.
double thumbnail_time(const std::string& text);

}  // namespace tavmir::process::main::runtime::actors::media
