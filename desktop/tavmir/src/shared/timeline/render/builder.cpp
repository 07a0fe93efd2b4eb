#include "shared/timeline/render/builder.hpp"

#include <fmt/format.h>

#include "tavmir_interval_utils/ticks.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/store/project/timeline/resolve.hpp"

namespace tavmir::shared::timeline::render {

namespace {

namespace resolve = tavmir_store::store::project::timeline::resolve;
namespace r = tavmir_render;
using tavmir_interval_utils::ticks_to_seconds;
using tavmir_store::SceneTimelineSegmentKind;

constexpr const char* kTarget = "tavmir::shared::timeline::render";

// The clip and media of a clip segment, or null after the error line of what is missing.
template <typename Kind>
std::pair<const tavmir_store::Clip*, const tavmir_store::Media*> clip_of(const tavmir_store::Project& project,
                                                                        const Kind& kind) {
  const auto scene = project.scenes.find(kind.scene_id);
  if (scene == project.scenes.end()) {
    tavmir_log::error(kTarget, "Scene '{}' not found. Skipping segment.", kind.scene_id);
    return {};
  }
  const auto take = scene->second.takes.find(kind.take_id);
  if (take == scene->second.takes.end()) {
    tavmir_log::error(kTarget, "Take '{}' not found in scene '{}'. Skipping segment.", kind.take_id, kind.scene_id);
    return {};
  }
  const auto clip = take->second.clips.find(kind.clip_id);
  if (clip == take->second.clips.end()) {
    tavmir_log::error(kTarget, "Clip '{}' not found in take '{}'. Skipping segment.", kind.clip_id, kind.take_id);
    return {};
  }
  const auto media = project.medias.find(clip->second.media);
  if (media == project.medias.end()) {
    tavmir_log::error(kTarget, "Media '{}' not found", clip->second.media);
    return {};
  }
  return {&clip->second, &media->second};
}

// Walks a track: an overlap with the last kept entry is logged and kept; an entry of another
// kind, or whose clip cannot be resolved, is left out. `add` makes the segment.
template <typename Kind, typename Add>
void walk(const tavmir_store::Project& project, const resolve::Layer& track, const char* kind_name, Add&& add) {
  const resolve::AbsoluteSegment* previous = nullptr;
  for (const resolve::AbsoluteSegment& entry : track) {
    if (previous != nullptr && entry.absolute_start_time < previous->absolute_end_time) {
      tavmir_log::error(kTarget, "Segment {} has a start time {}s that is less than the previous segment's end time {}s",
                        entry.segment->id, ticks_to_seconds(entry.absolute_start_time),
                        ticks_to_seconds(previous->absolute_end_time));
    }
    const auto* kind = std::get_if<Kind>(&entry.segment->kind.value);
    if (kind == nullptr) {
      tavmir_log::error(kTarget, "Unexpected segment kind during {} layer generation {}", kind_name,
                        tavmir_serde::debug_string(entry.segment->kind));
      continue;
    }
    const auto [clip, media] = clip_of(project, *kind);
    if (clip == nullptr) continue;
    add(entry, *kind, *clip, *media);
    previous = &entry;
  }
}

std::string label(const std::optional<tavmir_store::LayoutSource>& source, tavmir_store::VideoContentKind fallback) {
  return resolve::VideoSourceLabel{source.value_or(tavmir_store::LayoutSource{fallback, 0})}.to_string();
}

std::optional<r::RenderLayoutKind> layout_kind(const std::optional<tavmir_store::LayoutKind>& kind) {
  using tavmir_store::LayoutKind;
  using tavmir_store::VideoContentKind;
  if (!kind) return std::nullopt;
  if (const auto* custom = std::get_if<LayoutKind::Custom>(&kind->value)) {
    r::RenderLayoutKind::Custom out;
    for (const auto& source : custom->sources) {
      out.sources.push_back(r::RenderCustomSource{source.id, source.x, source.y,
                                                  static_cast<std::uint32_t>(std::max(source.width, 0)),
                                                  static_cast<std::uint32_t>(std::max(source.height, 0)),
                                                  static_cast<std::uint32_t>(std::max(source.border_radius, 0)),
                                                  source.hide_on_cursor_overlap.value_or(false)});
    }
    return r::RenderLayoutKind{out};
  }
  if (const auto* camera = std::get_if<LayoutKind::CameraFullscreen>(&kind->value)) {
    return r::RenderLayoutKind{r::RenderLayoutKind::CameraFullscreen{label(camera->camera_source, VideoContentKind::Camera)}};
  }
  if (const auto* screen = std::get_if<LayoutKind::ScreenFullscreen>(&kind->value)) {
    return r::RenderLayoutKind{r::RenderLayoutKind::ScreenFullscreen{label(screen->screen_source, VideoContentKind::Screen)}};
  }
  if (const auto* corner = std::get_if<LayoutKind::ScreenWithCameraCorner>(&kind->value)) {
    return r::RenderLayoutKind{r::RenderLayoutKind::CornerOverlay{label(corner->screen_source, VideoContentKind::Screen),
                                                                  label(corner->camera_source, VideoContentKind::Camera),
                                                                  r::Corner::BottomRight}};
  }
  const auto& side = std::get<LayoutKind::ScreenWithCameraSide>(kind->value);
  return r::RenderLayoutKind{r::RenderLayoutKind::Side{label(side.screen_source, VideoContentKind::Screen),
                                                       label(side.camera_source, VideoContentKind::Camera),
                                                       r::SidePosition::After}};
}

r::NoiseCancellingMode mode_of(const std::optional<tavmir_store::NoiseCancellingMode>& mode) {
  if (mode == tavmir_store::NoiseCancellingMode::Speed) return r::NoiseCancellingMode::Speed;
  if (mode == tavmir_store::NoiseCancellingMode::Quality) return r::NoiseCancellingMode::Quality;
  return r::NoiseCancellingMode::Auto;
}

}  // namespace

BuiltTimeline build_timeline_layers(const tavmir_store::Project& project, bool suppress_selected_transitions) {
  const resolve::ResolvedTimeline resolved = resolve::resolve(project);
  BuiltTimeline out;
  r::RenderTimeline& timeline = out.timeline;

  for (const auto& [content_kind, tracks] : resolved.video_layers) {
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      r::VideoLayer layer;
      layer.id = resolve::VideoSourceLabel{tavmir_store::LayoutSource{content_kind, static_cast<std::int32_t>(i)}}.to_string();
      if (content_kind) {
        layer.content_kind = *content_kind == tavmir_store::VideoContentKind::Camera ? r::ContentKind::Camera
                                                                                    : r::ContentKind::Screen;
      }
      walk<SceneTimelineSegmentKind::VideoClip>(
          project, tracks[i], "video",
          [&layer](const resolve::AbsoluteSegment& entry, const SceneTimelineSegmentKind::VideoClip& kind,
                   const tavmir_store::Clip& clip, const tavmir_store::Media& media) {
            std::optional<std::filesystem::path> path, cursor_path;
            if (media.location) path = *media.location;
            if (media.cursor_tracking_location) cursor_path = *media.cursor_tracking_location;
            layer.segments.push_back(r::VideoSegment{
                r::VideoSegmentKind::Video{std::move(path), std::move(cursor_path), media.hidden_cursor.value_or(false)},
                clip.start_offset + kind.clip_start, ticks_to_seconds(entry.absolute_start_time),
                ticks_to_seconds(entry.absolute_end_time)});
          });
      timeline.video.push_back(std::move(layer));
    }
  }

  for (const auto& [content_kind, tracks] : resolved.audio_layers) {
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      r::AudioLayer layer;
      layer.id = resolve::AudioSourceLabel{content_kind, static_cast<std::uint32_t>(i)}.to_string();
      walk<SceneTimelineSegmentKind::AudioClip>(
          project, tracks[i], "audio",
          [&layer](const resolve::AbsoluteSegment& entry, const SceneTimelineSegmentKind::AudioClip& kind,
                   const tavmir_store::Clip& clip, const tavmir_store::Media& media) {
            std::optional<std::filesystem::path> path;
            if (media.location) path = *media.location;
            layer.segments.push_back(r::AudioSegment{
                std::move(path), clip.start_offset + kind.clip_start, ticks_to_seconds(entry.absolute_start_time),
                ticks_to_seconds(entry.absolute_end_time),
                r::AudioFilters{static_cast<float>(kind.volume_filter.value_or(0.0)), mode_of(kind.noise_cancelling_mode),
                                static_cast<float>(kind.noise_cancelling_filter.value_or(0.0))}});
          });
      timeline.audio.push_back(std::move(layer));
    }
  }

  for (const resolve::ResolvedLayoutSegment& span : resolved.layouts) {
    bool transition = true;
    if (suppress_selected_transitions && span.model != nullptr) {
      for (const auto& selected : project.timeline_selection) {
        if (selected.segment_id == span.model->id) transition = false;
      }
    }
    timeline.layout.push_back(r::LayoutSegment{layout_kind(span.kind), ticks_to_seconds(span.absolute_start_time),
                                               ticks_to_seconds(span.absolute_end_time), transition});
  }

  out.duration = ticks_to_seconds(resolved.duration);
  timeline.background.push_back(
      r::BackgroundSegment{r::BackgroundKind::Gradient{r::Rgb{117, 58, 136}, r::Rgb{204, 43, 90}}, 0.0, out.duration});

  for (const resolve::AbsoluteSegment& entry : resolved.screen_zooms) {
    const auto* kind = std::get_if<SceneTimelineSegmentKind::ScreenZoom>(&entry.segment->kind.value);
    if (kind == nullptr || !kind->screen_zoom) continue;
    std::optional<r::ManualFocusPoint> focus;
    if (kind->screen_zoom->focus_point) {
      if (const auto* position =
              std::get_if<tavmir_store::ScreenZoomFocusPoint::Position>(&kind->screen_zoom->focus_point->value)) {
        focus = r::ManualFocusPoint{static_cast<float>(position->x_ratio), static_cast<float>(position->y_ratio)};
      }
    }
    timeline.screen_zoom.push_back(r::ScreenZoomSegment{ticks_to_seconds(entry.absolute_start_time),
                                                        ticks_to_seconds(entry.absolute_end_time),
                                                        static_cast<float>(kind->screen_zoom->zoom_factor.value_or(1.0)),
                                                        focus});
  }
  return out;
}

tavmir_async::Task<TimelineAdapter> build_render_timeline(std::shared_ptr<provider::ProjectProvider> provider,
                                                          bool suppress_selected_transitions) {
  TimelineAdapter adapter{std::make_shared<const r::RenderTimeline>(r::empty_timeline()), std::move(provider), 0,
                          suppress_selected_transitions};
  co_await adapter.rebuild();
  co_return adapter;
}

tavmir_async::Task<bool> TimelineAdapter::rebuild() {
  std::unique_ptr<provider::ProjectRef> held = co_await provider->project();
  const tavmir_store::Project* project = held->get();
  if (project == nullptr) co_return false;
  BuiltTimeline built = build_timeline_layers(*project, suppress_selected_transitions);
  held.reset();
  timeline = std::make_shared<const r::RenderTimeline>(std::move(built.timeline));
  duration = built.duration;
  co_return true;
}

}  // namespace tavmir::shared::timeline::render
