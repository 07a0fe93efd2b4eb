// The transcription actor's media selection and its task table with the commands it sends.

#include "process/main/runtime/actors/transcription/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"

namespace transcription_table_test {

namespace ta = tavmir::process::main::runtime::actors::transcription_actor;
using tavmir_store::TranscriptionStatus;
using Kind = tavmir_store::SceneTimelineSegmentKind;

// Value-initialised, so a field other than the id and the kind keeps its default.
tavmir_store::SceneTimelineSegment segment(std::string id, Kind kind) {
  tavmir_store::SceneTimelineSegment s{};
  s.id = std::move(id);
  s.kind = std::move(kind);
  return s;
}

// The scene "s" and the take "t" are the ones the selection test fills, so the clip id alone
// decides whether the reference leads to a clip.
Kind audio(std::string clip, std::optional<tavmir_store::AudioContentKind> content) {
  Kind::AudioClip a{};
  a.scene_id = "s";
  a.take_id = "t";
  a.clip_id = std::move(clip);
  a.content_kind = content;
  return a;
}

TEST(TranscriptionSelection, MicrophoneMediasThatNeedIt) {
  tavmir_store::Project project{};
  auto& scene = project.scenes["s"];
  scene.id = "s";
  auto& take = scene.takes["t"];
  take.id = "t";
  const auto mic = tavmir_store::AudioContentKind::Microphone;
  struct Row {
    const char* media;
    std::optional<TranscriptionStatus> status;
  };
  // The rows expected back are the media without a status, the pending one and the failed one. A
  // success or a cancellation keeps a media out of the selection.
  std::vector<Row> medias = {{"none", std::nullopt},
                             {"pending", TranscriptionStatus::Pending{0.5}},
                             {"failed", TranscriptionStatus::Failed{"x"}},
                             {"done", TranscriptionStatus::Success{}},
                             {"cancelled", TranscriptionStatus::Cancelled{}}};
  for (const auto& m : medias) {
    auto& media = project.medias[m.media];
    media.id = m.media;
    media.transcription_status = m.status;
    auto& clip = take.clips[std::string("c-") + m.media];
    clip.id = std::string("c-") + m.media;
    clip.media = m.media;
    // Each row becomes a full chain from the timeline to the media: segment "g-none" points to
    // clip "c-none", which points to media "none".
    scene.timeline.segments[std::string("g-") + m.media] = segment(std::string("g-") + m.media, audio(clip.id, mic));
  }
  // Used twice; without a content kind; a video clip; a missing clip; a clip of a missing media.
  scene.timeline.segments["again"] = segment("again", audio("c-none", mic));
  scene.timeline.segments["plain"] = segment("plain", audio("c-done", std::nullopt));
  Kind::VideoClip video{};
  video.scene_id = "s";
  video.take_id = "t";
  video.clip_id = "c-none";
  // The video points at a clip whose media does need a transcription, so taking video segments by
  // mistake would show up as a third "none" in the result.
  scene.timeline.segments["video"] = segment("video", video);
  scene.timeline.segments["lost"] = segment("lost", audio("c-gone", mic));
  take.clips["c-orphan"].id = "c-orphan";
  take.clips["c-orphan"].media = "vanished";
  // This one fails a step later than "lost": its clip is in the take, but the media it names is
  // not in the project. The two cases give two different warnings.
  scene.timeline.segments["orphan"] = segment("orphan", audio("c-orphan", mic));

  tavmir_test_log::Capture log;
  std::vector<std::string> ids;
  for (const auto* m : ta::medias_to_be_transcribed(project)) ids.push_back(m->id);
  // Sorted so that the check does not hang on the order of the selection. "none" is there twice
  // because "g-none" and "again" both use its clip: the selection does not merge repeated media.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"failed", "none", "none", "pending"}));
  std::vector<std::string> warnings;
  for (const auto& line : log.records()) {
    // Records under another target are passed over, so the comparison below covers just what the
    // actor itself logs.
    if (line.target == ta::kLogTarget) warnings.push_back(line.message);
  }
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{"Clip c-gone not found in project for transcription",
                                                "Media vanished not found in project for transcription"}));
}

// Checks the envelope of a status command and hands back the status for comparison. The expected
// scope is fixed to project "p" and media "m", so it fits commands for that pair and no other. A
// command of another kind is recorded as a failure and gives nullopt, which then differs from the
// expected status too.
std::optional<TranscriptionStatus> status_of(const tavmir_store::GenericCommand& c) {
  const auto* kind = c.kind.get_if<tavmir_store::CommandKind::MediaTranscriptionStatusUpdate>();
  if (kind == nullptr) {
    ADD_FAILURE() << "not a transcription status";
    return std::nullopt;
  }
  const auto& scope = std::get<tavmir_store::Scope::Media>(c.scope->value).value;
  EXPECT_EQ(scope.project_id, "p");
  EXPECT_EQ(scope.media_id, "m");
  EXPECT_FALSE(c.transaction || c.interaction || c.source_window);
  return kind->status;
}

TEST(TranscriptionTable, StatusesBecomeCommandsInOrder) {
  tavmir_test_log::Capture log;
  ta::TranscriptionTable table;
  // Adding a row already yields a command: pending without a progress value, before the task has
  // reported anything.
  EXPECT_EQ(status_of(table.add("p", "m", 7)), TranscriptionStatus{TranscriptionStatus::Pending{std::nullopt}});
  EXPECT_TRUE(table.in_progress("m"));
  EXPECT_EQ(status_of(*table.update(7, {ta::TranscriptionTaskStatus::Running{0.25}})),
            TranscriptionStatus{TranscriptionStatus::Pending{0.25}});
  tavmir_store::Transcription words{{tavmir_store::TranscriptionSegment{{{"hi", 1.0, 1.5}}}}};
  // The success carries the whole transcription into the status and finishes the row, so the media
  // no longer counts as in progress.
  EXPECT_EQ(status_of(*table.update(7, {ta::TranscriptionTaskStatus::Succeeded{words}})),
            TranscriptionStatus{TranscriptionStatus::Success{words}});
  EXPECT_FALSE(table.in_progress("m"));
  // Late progress, a late queued status and an unknown task send nothing.
  EXPECT_FALSE(table.update(7, {ta::TranscriptionTaskStatus::Running{0.5}}));
  EXPECT_FALSE(table.update(7, {ta::TranscriptionTaskStatus::Queued{}}));
  EXPECT_FALSE(table.update(8, {ta::TranscriptionTaskStatus::Cancelled{}}));
  std::vector<std::string> lines;
  for (const auto& line : log.records()) lines.push_back(line.message);
  // The queued status of the finished task 7 is logged with the same words as its late progress,
  // hence the repeated line. Task 8 was never added, so its line is a different one.
  EXPECT_EQ(lines, (std::vector<std::string>{"Transcription task 7 is already completed, skipping progress update",
                                             "Transcription task 7 is already completed, skipping progress update",
                                             "Transcription task 8 not found"}));
  // A finished media can be scheduled again; the new row is the unfinished one.
  table.add("p", "m", 9);
  table.add("p", "other", 10);
  table.add("q", "m", 11);
  // Rows 9, 10 and 11. Row 7 has finished and is not counted.
  EXPECT_EQ(table.unfinished().size(), 3u);
  // The project and the media must both match: row 10 has another media, row 11 another project,
  // and row 7 is finished, which leaves row 9.
  auto listed = table.unfinished("p", {"m"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].task_id, 9u);
  EXPECT_EQ(status_of(*table.update(9, {ta::TranscriptionTaskStatus::Failed{"boom"}})),
            TranscriptionStatus{TranscriptionStatus::Failed{"boom"}});
}

}  // namespace transcription_table_test
