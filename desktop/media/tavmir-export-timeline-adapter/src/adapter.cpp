/*
 * Resolves a project's timeline into layers of segments with absolute times, then turns each layer
 * into a track and each segment into a clip. Video and audio share the same two templates and
 * differ in the segment kind they select and in the warning for a missing duration. A segment that
 * cannot be exported costs one warning and its clip, while the rest of its layer goes on. The
 * project is only read, and times leave as seconds.
 */
#include "tavmir_export_timeline_adapter/adapter.hpp"

#include <optional>
#include <string_view>

#include "tavmir_interval_utils/ticks.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/store/project/timeline/resolve.hpp"

namespace tavmir_export_timeline_adapter {

namespace {

namespace resolve = tavmir_store::store::project::timeline::resolve;
using tavmir_export_timeline::ExportClip;
using tavmir_export_timeline::ExportTimeline;
using tavmir_export_timeline::ExportTrack;
using tavmir_store::SceneTimelineSegmentKind;

constexpr std::string_view kTarget = "tavmir_export_timeline_adapter";
constexpr std::uint32_t kTimebase = 60;

// The clip of one placed segment, or none (with its warning) when it cannot be exported.
template <class Kind>
std::optional<ExportClip> export_clip(const tavmir_store::Project& project, const MediaPaths& media_paths,
                                      const resolve::AbsoluteSegment& placed, const Kind& kind,
                                      std::string_view no_duration) {
  // The checks stop at the first failure, so a segment gives at most one warning. Their order
  // decides which: media with neither a path nor a duration is reported as not ready, not as
  // lacking a duration.
  const tavmir_store::Clip* clip = tavmir_store::get_clip(project, kind.scene_id, kind.take_id, kind.clip_id);
  if (clip == nullptr) {
    tavmir_log::warn(kTarget, "Clip not found: {}", kind.clip_id);
    return std::nullopt;
  }
  const tavmir_store::Media* media = tavmir_store::get_media(project, clip->media);
  if (media == nullptr) {
    tavmir_log::warn(kTarget, "Media not found: {}", clip->media);
    return std::nullopt;
  }
  std::filesystem::path path;
  // The caller's path wins over the media's own location, and it is enough by itself: media
  // without a location is exported when the map names a file for it.
  if (const auto found = media_paths.find(media->id); found != media_paths.end()) {
    path = found->second;
  } else if (media->location) {
    path = *media->location;
  } else {
    tavmir_log::warn(kTarget, "Media is not ready, skipping segment: {}", media->id);
    return std::nullopt;
  }
  // Tests whether a duration is present, not its value: a duration of 0 passes.
  if (!media->duration) {
    tavmir_log::warn(kTarget, "{}{}", no_duration, media->id);
    return std::nullopt;
  }
  // The duration is that of the whole media, not of the segment. The media start adds two offsets,
  // the clip's in its media and the segment's in the clip: 2.0 + 0.5 = 2.5 s.
  return ExportClip{std::move(path),
                    *media->duration,
                    placed.segment->group,
                    clip->start_offset + kind.clip_start,
                    tavmir_interval_utils::ticks_to_seconds(placed.absolute_start_time),
                    tavmir_interval_utils::ticks_to_seconds(placed.absolute_end_time)};
}

// One track per layer, also when none of its segments is exported.
template <class Kind, class Layers>
std::vector<ExportTrack> tracks(const tavmir_store::Project& project, const MediaPaths& media_paths,
                                const Layers& layers, std::string_view no_duration) {
  std::vector<ExportTrack> out;
  // The content kind is not looked at: the order in which the layers are iterated becomes the
  // order of the tracks.
  for (const auto& [content_kind, lanes] : layers) {
    for (const resolve::Layer& lane : lanes) {
      // The reference stays valid while the lane is read, because the vector grows again only for
      // the next lane.
      ExportTrack& track = out.emplace_back();
      for (const resolve::AbsoluteSegment& placed : lane) {
        // A segment of another kind is passed over without a warning.
        const auto* kind = std::get_if<Kind>(&placed.segment->kind.value);
        if (kind == nullptr) continue;
        if (auto clip = export_clip(project, media_paths, placed, *kind, no_duration)) {
          track.clips.push_back(std::move(*clip));
        }
      }
    }
  }
  return out;
}

}  // namespace

ExportTimeline build_export_timeline(const tavmir_store::Project& project, const MediaPaths& media_paths) {
  // Nothing here catches an error from the resolver, so it reaches the caller before any track is
  // built.
  const resolve::ResolvedTimeline resolved = resolve::resolve(project);
  ExportTimeline timeline;
  timeline.name = project.name;
  timeline.video_tracks = tracks<SceneTimelineSegmentKind::VideoClip>(
      project, media_paths, resolved.video_layers, "Video media does not have a duration, skipping segment: ");
  timeline.audio_tracks = tracks<SceneTimelineSegmentKind::AudioClip>(
      project, media_paths, resolved.audio_layers, "Audio media does not have a duration, skipping segment: ");
  timeline.timebase = kTimebase;
  // The render target's size, bit for bit.
  timeline.width = static_cast<std::uint32_t>(project.render_target.width);
  // A negative size is not refused but wraps modulo 2^32: -1 becomes 4294967295.
  timeline.height = static_cast<std::uint32_t>(project.render_target.height);
  // As long as the project plays and its video lasts: scenes without clips count.
  timeline.duration = tavmir_interval_utils::ticks_to_seconds(resolved.duration);
  return timeline;
}

}  // namespace tavmir_export_timeline_adapter
