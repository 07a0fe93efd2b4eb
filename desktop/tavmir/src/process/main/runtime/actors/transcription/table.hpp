#pragma once

// The transcription actor's ground: which medias of a project need a transcription, and the
// table of transcription tasks whose every status change becomes one
// "media.transcription_status.update" command. The actor's loop, its scheduling of tasks
// ("transcribe_media") and their progress run over the task framework.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavmir_store/model_store.hpp"

namespace tavmir::process::main::runtime::actors::transcription_actor {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::transcription";

using TaskRequestId = std::uint64_t;

struct TranscriptionTaskStatus {
  struct Queued {};
  struct Running {
    double progress = 0;  // as the task reports it
  };
  struct Succeeded {
    tavmir_store::Transcription transcription;
  };
  struct Failed {
    std::string error;
  };
  struct Cancelled {};
  std::variant<Queued, Running, Succeeded, Failed, Cancelled> value;

  bool finished() const { return value.index() >= 2; }
};

struct TranscriptionTaskEntry {
  TranscriptionTaskStatus status;
  std::string project_id;
  std::string media_id;
  TaskRequestId task_id = 0;
};

// The project's medias that a microphone segment of a scene uses and whose transcription is
// absent, pending or failed (a media may come more than once). Missing clips and medias are
// logged and skipped.
std::vector<const tavmir_store::Media*> medias_to_be_transcribed(const tavmir_store::Project& project);

// What the store shows for a task status.
tavmir_store::TranscriptionStatus store_status(const TranscriptionTaskStatus& status);

class TranscriptionTable {
 public:
  // Whether a row of this media is queued or running.
  bool in_progress(const std::string& media_id) const;

  // Appends a `Queued` row and returns its command: the row exists before any status of
  // its task can arrive, and the actor never posts to its own queue for it.
  tavmir_store::GenericCommand add(std::string project_id, std::string media_id, TaskRequestId task_id);

  // Applies a status to the first row of `task_id` and returns its command; none (with a
  // warning) for an unknown task, for progress after the end, and for `Queued` once ended.
  std::optional<tavmir_store::GenericCommand> update(TaskRequestId task_id, TranscriptionTaskStatus status);

  // The unfinished rows, in order: all, or those of the project's listed medias.
  std::vector<TranscriptionTaskEntry> unfinished() const;
  std::vector<TranscriptionTaskEntry> unfinished(const std::string& project_id,
                                                 const std::vector<std::string>& media_ids) const;

  const std::vector<TranscriptionTaskEntry>& rows() const { return rows_; }

 private:
  std::vector<TranscriptionTaskEntry> rows_;
};

}  // namespace tavmir::process::main::runtime::actors::transcription_actor
