#pragma once

// The recording actor: passes the recorder's requests on to the local capture actor (with
// their usage events), runs the countdown, and turns the local capture reports into store
// commands: the recorder's status, finished media with their durations and offsets (and,
// for a take whose folder was not at its path at its end, the files looked for again), the
// error question and the stop and recovery after the service died.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process/main/runtime/actors/sound_effect/actor.hpp"
#include "process/main/runtime/actors/local_capture/handle.hpp"
#include "process/main/runtime/actors/recording/handle.hpp"
#include "process/main/runtime/actors/usage_event.hpp"
#include "process/main/runtime/actors/dialogs.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/recovery/actor.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_store/manager.hpp"
#include "util/wait.hpp"

namespace tavmir::process::main::runtime::actors::recording {

inline constexpr const char* kRecordingLogTarget = "tavmir::process::main::runtime::actors::recording";

struct RecordingActorParts {
  command::CommandActorHandle commands;
  local_capture::LocalCaptureActorHandle local_capture;
  tavmir_store::manager::StoreManager store;
  recovery::RecoveryActorHandle recovery;
  sound_effect::SoundEffectActorHandle sound;
  // The message boxes; without them a box fails as not available.
  std::shared_ptr<const dialog::Dialogs> dialogs{};
  // Usage events; may be empty.
  std::function<void(const UsageEvent&)> capture_usage{};
  // Whether the recorder is open (a recorder window is). Until it is, only a status that
  // differs from the one before reaches the store; empty: the recorder counts as open.
  std::function<bool()> recorder_open{};
  // The countdown's clock and its wait for the recorder's; the steady clock when null. Must
  // outlive every countdown.
  const tavmir::util::wait::WaitClock* clock = nullptr;
};

// What a crash during a recording recovers: the media of the active take's clips.
struct RecoveryTarget {
  std::string project_id;
  std::vector<std::string> media_ids;
};

// The take that a recording was started into, and its media that the service has reported
// finished.
struct RecordedTake {
  std::string project_id;
  std::string scene_id;
  std::string take_id;
  std::set<std::string> finished;
};

// The recovery target of the store's recorder: the active take where the recording made it
// (`recorded`) or else where the store holds it; none without an active take, or when its
// project, scene or take is not there; once the stop has cleared the active take, the take
// being stopped (`recorded`) until its media are finished: either way without the media
// reported finished.
std::optional<RecoveryTarget> recovery_target(const tavmir_store::store::Store& state,
                                              const std::optional<RecordedTake>& recorded);

// The message box's text for an error of `source_name` (none: the general text), with why
// its recording failed when the service said (a file that could not be written: "the drive
// is full").
std::string recording_error_text(const std::optional<std::string>& source_name,
                                 const std::optional<std::string>& why = std::nullopt);

// Subscribes to the local capture reports and starts the actor on the current runtime.
RecordingActorHandle spawn(RecordingActorParts parts);

}  // namespace tavmir::process::main::runtime::actors::recording
