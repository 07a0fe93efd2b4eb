// The words typed over a stretch of the transcript, shared out among the transcribed clips
// under it in proportion to their lengths there.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/reducers/editing/support.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/store/project/media/transcription/change_text.hpp"
#include "tavmir_store/store/project/media/transcription/weighted_split.hpp"

namespace tavmir_store::store::project::editing {

// Retypes the transcript under a timeline range. Each selected segment whose clip has a finished
// transcription becomes a part: its overlap with the range in project ticks, and the media time
// where that overlap begins. The parts are put in timeline order, the new text is split by their
// lengths, and each piece replaces the words in its part's stretch of media. Edits gather per
// media, so that each media gets one patch holding all of its changes. The parts point into the
// project state and own nothing.
struct TranscriptPart {
  const Media* media;
  Ticks lo;
  Ticks hi;
  Ticks media_start;
};

void change_transcript_text(Ctx& ctx, const CommandKind::ProjectTimelineTranscriptionChangeText& command) {
  using tavmir_interval_utils::saturating_add;
  using tavmir_interval_utils::saturating_sub;
  using tavmir_interval_utils::seconds_to_ticks;
  const Project& project = ctx.state();
  const std::optional<TimelineRange>& range = command.range ? command.range : project.timeline_range;
  if (!range) {
    ctx.skip_children();
    return;
  }
  const std::vector<TimelineSelection>& selection = command.selection ? *command.selection : project.timeline_selection;
  const auto timeline = resolved::resolve_spans(project);
  const auto scenes = timeline.scenes_touching(*range, selection);
  const auto [a, b] = timeline.absolute_range(*range);

  // The views point into the selection, which outlives this set. With an empty selection no
  // segment is named, so no part is made and no patch is pushed.
  std::set<std::pair<std::string_view, std::string_view>> named;
  for (const TimelineSelection& entry : selection) named.emplace(entry.scene_id, entry.segment_id);
  std::vector<TranscriptPart> parts;
  for (const resolved::ResolvedScene* scene : scenes) {
    for (const auto& [id, segment] : scene->scene->timeline.segments) {
      if (!named.contains({scene->scene->id, id})) continue;
      const auto ref = clip_ref(segment);
      if (!ref) continue;
      const Clip* clip = get_clip(project, ref->scene_id, ref->take_id, ref->clip_id);
      if (clip == nullptr) {
        tavmir_log::warn(kTarget, "Clip not found for in transcript change text operation: {}", id);
        continue;
      }
      const Media* media = get_media(project, clip->media);
      if (media == nullptr) {
        tavmir_log::warn(kTarget, "Media not found for in transcript change text operation: {}", clip->media);
        continue;
      }
      if (!media->transcription_status ||
          !std::holds_alternative<TranscriptionStatus::Success>(media->transcription_status->value)) {
        continue;
      }
      const Ticks s = saturating_add(seconds_to_ticks(segment.start), scene->start);
      // Start and duration are added in seconds and converted once, so the end is rounded only
      // once.
      const Ticks e = saturating_add(seconds_to_ticks(segment.start + segment.duration), scene->start);
      const Ticks lo = std::max(a, s);
      const Ticks hi = std::min(b, e);
      // A segment outside the range has nothing of it to retype.
      if (hi <= lo) continue;
      // Media time at the part's start is the segment's media start plus whatever the range leaves
      // out at its front. With a clip offset of 2 s, a clip start of 3 s, a segment at 10 s and a
      // range from 14 s, that is 5 + 4 = 9 s.
      const Ticks media_start =
          saturating_add(seconds_to_ticks(clip->start_offset + ref->clip_start), saturating_sub(lo, s));
      parts.push_back({media, lo, hi, media_start});
    }
  }
  // The words must be dealt out in time order, and segments are collected scene by scene in the
  // order of their container.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const TranscriptPart& x, const TranscriptPart& y) { return x.lo < y.lo; });

  std::vector<double> durations;
  durations.reserve(parts.size());
  for (const TranscriptPart& part : parts) durations.push_back(ticks_to_seconds(saturating_sub(part.hi, part.lo)));
  // The loop below reads pieces[i] for each part, so it relies on one piece per duration, in the
  // same order.
  const std::vector<std::string> pieces = media::transcription::weighted_split(command.new_text, durations);

  std::map<std::string, std::pair<const Media*, Transcription>> edited;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const TranscriptPart& part = parts[i];
    auto found = edited.find(part.media->id);
    // Two parts may use the same media. The later one must build on the earlier one's result, or
    // its text would overwrite that edit.
    const Transcription& current =
        found != edited.end()
            ? found->second.second
            : std::get<TranscriptionStatus::Success>(part.media->transcription_status->value).transcription;
    // The new transcription is complete before insert_or_assign replaces the entry that `current`
    // may refer to. Media and timeline lengths are equal here: a part from 14 s to 17 s at media
    // time 9 s covers 9 s to 12 s.
    Transcription next = media::transcription::change_text(
        pieces[i], current, part.media_start,
        saturating_add(part.media_start, saturating_sub(part.hi, part.lo)));
    edited.insert_or_assign(part.media->id, std::make_pair(part.media, std::move(next)));
  }
  for (auto& [media_id, entry] : edited) {
    PatchBuilder<MediaPatch> patch(*entry.first, MediaScope{.media_id = media_id, .project_id = ctx.path().project_id});
    patch.set_transcription_status(TranscriptionStatus{TranscriptionStatus::Success{std::move(entry.second)}});
    ctx.push(patch);
  }
}

bool reduce_transcript(Ctx& ctx) {
  const auto* command = ctx.command_as<CommandKind::ProjectTimelineTranscriptionChangeText>();
  if (command == nullptr) return false;
  change_transcript_text(ctx, *command);
  return true;
}

}  // namespace tavmir_store::store::project::editing
