/*
 * Writes a timeline as JSON text for developers and looks up segments by layer id and time. The
 * lookups return pointers into the caller's layers, valid only while those vectors stay unchanged.
 * For an unknown id the two clip lookups log a warning and return an empty result.
 */
#include "tavmir_render/timeline.hpp"

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_render {

namespace {

void check_path(const std::optional<std::filesystem::path>& path) {
  if (path && !tavmir::utf8::is_valid(path->native())) throw tavmir::Error("path contains invalid UTF-8 characters");
}

}  // namespace

std::string to_developer_json(const RenderTimeline& timeline) {
  // Paths are checked up front, so one that is not UTF-8 throws before any text is produced;
  // absent paths pass.
  for (const VideoLayer& layer : timeline.video) {
    for (const VideoSegment& segment : layer.segments) {
      if (const auto* video = std::get_if<VideoSegmentKind::Video>(&segment.kind.value)) {
        check_path(video->path);
        check_path(video->cursor_path);
      } else if (const auto* image = std::get_if<VideoSegmentKind::Image>(&segment.kind.value)) {
        check_path(image->path);
      }
    }
  }
  for (const AudioLayer& layer : timeline.audio) {
    for (const AudioSegment& segment : layer.segments) check_path(segment.path);
  }
  return tavmir_serde::to_pretty_text(timeline);
}

namespace cursor {

namespace {
constexpr const char* kTarget = "tavmir_render::cursor";
}

const VideoLayer* find_layer(const std::vector<VideoLayer>& layers, std::string_view id) {
  for (const VideoLayer& layer : layers) {
    if (layer.id == id) return &layer;
  }
  return nullptr;
}

const VideoSegment* clip_at(const std::vector<VideoLayer>& layers, std::string_view id, double t) {
  const VideoLayer* layer = find_layer(layers, id);
  if (layer == nullptr) {
    tavmir_log::warn(kTarget, "Layer {} not found", id);
    return nullptr;
  }
  for (const VideoSegment& segment : layer->segments) {
    // The end is exclusive: with segments [0, 2) and [2, 5), t = 2 finds the second. A gap gives
    // null without a warning.
    if (segment.segment_start_time <= t && t < segment.segment_end_time) return &segment;
  }
  return nullptr;
}

std::vector<const AudioSegment*> clips_in_window(const std::vector<AudioLayer>& layers, std::string_view id,
                                                 double from, double to) {
  std::vector<const AudioSegment*> out;
  for (const AudioLayer& layer : layers) {
    if (layer.id != id) continue;
    for (const AudioSegment& segment : layer.segments) {
      // Stopping here relies on segments sorted by start. For the window [1, 3), a segment [0, 1)
      // is left out and one starting at 3 ends the search.
      if (segment.segment_start_time >= to) break;
      if (segment.segment_end_time > from) out.push_back(&segment);
    }
    return out;
  }
  tavmir_log::warn(kTarget, "Layer {} not found", id);
  return out;
}

}  // namespace cursor

}  // namespace tavmir_render
