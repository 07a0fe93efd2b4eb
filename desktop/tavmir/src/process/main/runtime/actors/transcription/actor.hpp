#pragma once

// The transcription actor: one request at a time from its queue of 512. Transcribe requests
// schedule one "transcribe_media" task per media (with the Silero model beside the
// executable and the speech model from the module actor); each task's run and progress
// forwarder post its statuses back into the queue, and every status change becomes one
// "media.transcription_status.update" command. Cancel requests cancel the unfinished tasks;
// their runs then report `Cancelled`.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/module/actor.hpp"
#include "process/main/runtime/actors/transcription/table.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_transcription_actor_model/transcription_interface.hpp"

namespace tavmir::process::main::runtime::actors::task {
class TaskActorHandle;
}

namespace tavmir::process::main::runtime::actors::transcription_actor {

inline constexpr std::size_t kQueueCapacity = 512;
// How long a scheduling waits for the speech model before its request fails.
inline constexpr std::chrono::milliseconds kModelWaitLimit{5 * 60 * 1000};
inline constexpr const char* kVadResource = "silero_vad.onnx";

// The requests and the handle (transcription.tvs). The actor ends once every clone of the
// handle that `spawn` gave is gone (it holds a sender of its own queue, so the queue alone
// would never close); the handle's `send` waits for room and throws
// tavmir_async::ChannelClosed ("channel closed") once the actor has gone.

// The request in its debug form ("TranscribeMedias { project_id: "p", media_ids: ["m"] }").
std::string describe(const TranscriptionRequest& request);

struct TranscriptionOptions {
  // The Silero model's path; throws when it is missing (by default the resource beside the
  // executable: "Resource not found: <path>").
  std::function<std::filesystem::path()> vad_model_path;
  std::chrono::milliseconds model_wait_limit = kModelWaitLimit;
};

// Starts the actor on the current runtime.
TranscriptionActorHandle spawn(const tavmir_store::manager::StoreManager& store, const module::ModuleActorHandle& module,
                               const task::TaskActorHandle& tasks, command::CommandActorHandle commands,
                               TranscriptionOptions options = {});

}  // namespace tavmir::process::main::runtime::actors::transcription_actor
