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
#include "process/main/runtime/actors/module.hpp"
#include "process/main/runtime/actors/transcription/table.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::task {
class TaskActorHandle;
}

namespace tavmir::process::main::runtime::actors::transcription_actor {

inline constexpr std::size_t kQueueCapacity = 512;
// How long a scheduling waits for the speech model before its request fails.
inline constexpr std::chrono::milliseconds kModelWaitLimit{5 * 60 * 1000};
inline constexpr const char* kVadResource = "silero_vad.onnx";

struct TranscriptionRequest {
  struct TranscribePendingMedias {
    std::string project_id;
  };
  struct TranscribeMedias {
    std::string project_id;
    std::vector<std::string> media_ids;
  };
  struct CancelTranscriptions {
    std::string project_id;
    std::vector<std::string> media_ids;
  };
  struct CancelAllTranscriptions {};
  // Posted by the actor's own runs and progress forwarders.
  struct UpdateTaskStatus {
    TaskRequestId task_id = 0;
    TranscriptionTaskStatus status;
  };
  std::variant<TranscribePendingMedias, TranscribeMedias, CancelTranscriptions, CancelAllTranscriptions,
               UpdateTaskStatus>
      value;
};
// The request in its debug form ("TranscribeMedias { project_id: "p", media_ids: ["m"] }").
std::string describe(const TranscriptionRequest& request);

// Cloneable; every clone reaches the same actor. The actor ends once every clone of the
// handle that `spawn` gave is gone (it holds a sender of its own queue, so the queue alone
// would never close).
class TranscriptionActorHandle {
 public:
  explicit TranscriptionActorHandle(tavmir_async::mpsc::Sender<TranscriptionRequest> sender,
                                    std::shared_ptr<const void> life = nullptr)
      : sender_(std::move(sender)), life_(std::move(life)) {}
  // Waits for room; throws tavmir_async::ChannelClosed ("channel closed") once the actor has gone.
  tavmir_async::Task<void> send(TranscriptionRequest request) const;
  const tavmir_async::mpsc::Sender<TranscriptionRequest>& sender() const { return sender_; }

 private:
  tavmir_async::mpsc::Sender<TranscriptionRequest> sender_;
  std::shared_ptr<const void> life_;
};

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
