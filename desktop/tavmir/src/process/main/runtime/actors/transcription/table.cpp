/*
 * Picks the medias that need a transcription and keeps one row per scheduled task. Adding a row or
 * applying a status yields the command that shows the change in the store; the table sends nothing
 * itself, so the caller must pass the command on. Rows are not removed when a task ends, which
 * lets late progress be recognised and dropped. The queries treat a row as open until its status
 * is `Succeeded`, `Failed` or `Cancelled`.
 */
#include "process/main/runtime/actors/transcription/table.hpp"

#include <algorithm>

#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir::process::main::runtime::actors::transcription_actor {

namespace {

// Built from the row as it stands, so the row must already hold the new status when this is
// called.
tavmir_store::GenericCommand status_command(const TranscriptionTaskEntry& row) {
  return tavmir_store::GenericCommandBuilder()
      .kind(tavmir_store::CommandKind::MediaTranscriptionStatusUpdate{store_status(row.status)})
      .scope(tavmir_store::Scope::Media{tavmir_store::MediaScope{row.media_id, row.project_id}})
      .build();
}

}  // namespace

// The pointers lead into `project` and hold only while it is unchanged; a caller that keeps the
// medias must copy them.
std::vector<const tavmir_store::Media*> medias_to_be_transcribed(const tavmir_store::Project& project) {
  using Kind = tavmir_store::SceneTimelineSegmentKind;
  std::vector<const tavmir_store::Media*> out;
  for (const auto& [scene_id, scene] : project.scenes) {
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      const auto* audio = std::get_if<Kind::AudioClip>(&segment.kind.value);
      if (audio == nullptr || audio->content_kind != tavmir_store::AudioContentKind::Microphone) continue;
      const tavmir_store::Clip* clip = tavmir_store::get_clip(project, audio->scene_id, audio->take_id, audio->clip_id);
      if (clip == nullptr) {
        tavmir_log::warn(kLogTarget, "Clip {} not found in project for transcription", audio->clip_id);
        continue;
      }
      const tavmir_store::Media* media = tavmir_store::get_media(project, clip->media);
      if (media == nullptr) {
        tavmir_log::warn(kLogTarget, "Media {} not found in project for transcription", clip->media);
        continue;
      }
      // `Success` and `Cancelled` are left out, so a cancelled media comes back only when it is
      // listed by id. `Pending` is let in because the stored status alone does not prove that a
      // task is running; the table's `in_progress` turns away those that have one.
      const auto& status = media->transcription_status;
      if (!status || std::holds_alternative<tavmir_store::TranscriptionStatus::Pending>(status->value) ||
          std::holds_alternative<tavmir_store::TranscriptionStatus::Failed>(status->value)) {
        // Two segments that use the same clip add the same media twice, and the repeat is stopped
        // at scheduling.
        out.push_back(media);
      }
    }
  }
  return out;
}

// Queued and running tasks both show as `Pending` and differ by the progress: `Queued` gives
// `Pending` without a value, `Running` with 40 gives `Pending` with 40.
tavmir_store::TranscriptionStatus store_status(const TranscriptionTaskStatus& status) {
  using S = tavmir_store::TranscriptionStatus;
  using T = TranscriptionTaskStatus;
  return std::visit(
      [](const auto& s) -> S {
        using V = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<V, T::Queued>) {
          return S::Pending{std::nullopt};
        } else if constexpr (std::is_same_v<V, T::Running>) {
          return S::Pending{s.progress};
        } else if constexpr (std::is_same_v<V, T::Succeeded>) {
          return S::Success{s.transcription};
        } else if constexpr (std::is_same_v<V, T::Failed>) {
          return S::Failed{s.error};
        } else {
          // Reached by `Cancelled` alone among the five alternatives. A new alternative would land
          // here too without a compile error.
          return S::Cancelled{};
        }
      },
      status.value);
}

// Rests on `finished()`, which goes by position in the variant: index 2 and up is finished. The
// order of the alternatives therefore matters.
bool TranscriptionTable::in_progress(const std::string& media_id) const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [&](const TranscriptionTaskEntry& row) { return row.media_id == media_id && !row.status.finished(); });
}

tavmir_store::GenericCommand TranscriptionTable::add(std::string project_id, std::string media_id,
                                                     TaskRequestId task_id) {
  rows_.push_back({{TranscriptionTaskStatus::Queued{}}, std::move(project_id), std::move(media_id), task_id});
  return status_command(rows_.back());
}

std::optional<tavmir_store::GenericCommand> TranscriptionTable::update(TaskRequestId task_id,
                                                                      TranscriptionTaskStatus status) {
  auto row = std::find_if(rows_.begin(), rows_.end(),
                          [&](const TranscriptionTaskEntry& r) { return r.task_id == task_id; });
  if (row == rows_.end()) {
    tavmir_log::warn(kLogTarget, "Transcription task {} not found", task_id);
    return std::nullopt;
  }
  // Progress and the final status are posted by separate coroutines, so progress can arrive after
  // the end. With `Succeeded` stored, a late `Running` of 95 is dropped; otherwise the media would
  // show as pending for good.
  const bool progress = std::holds_alternative<TranscriptionTaskStatus::Running>(status.value) ||
                        std::holds_alternative<TranscriptionTaskStatus::Queued>(status.value);
  if (progress && row->status.finished()) {
    tavmir_log::warn(kLogTarget, "Transcription task {} is already completed, skipping progress update", task_id);
    return std::nullopt;
  }
  // A final status is applied whatever the row held before.
  row->status = std::move(status);
  return status_command(*row);
}

// Returns copies, so the caller can await between rows without holding references into the table.
std::vector<TranscriptionTaskEntry> TranscriptionTable::unfinished() const {
  std::vector<TranscriptionTaskEntry> out;
  for (const auto& row : rows_) {
    if (!row.status.finished()) out.push_back(row);
  }
  return out;
}

// The result follows the table's order and not the list's. An id listed twice still gives its row
// once, and an empty list gives nothing.
std::vector<TranscriptionTaskEntry> TranscriptionTable::unfinished(const std::string& project_id,
                                                                   const std::vector<std::string>& media_ids) const {
  std::vector<TranscriptionTaskEntry> out;
  for (const auto& row : rows_) {
    if (row.status.finished() || row.project_id != project_id) continue;
    if (std::find(media_ids.begin(), media_ids.end(), row.media_id) != media_ids.end()) out.push_back(row);
  }
  return out;
}

}  // namespace tavmir::process::main::runtime::actors::transcription_actor
