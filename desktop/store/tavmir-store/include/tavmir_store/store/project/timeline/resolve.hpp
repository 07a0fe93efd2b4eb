#pragma once

// A project's scenes laid end to end as one absolute timeline: where each scene starts and
// ends, the video and audio clips stacked into layers that never overlap, the layouts (placed
// by the user, or derived from the visible video layers), the screen zooms, a track number
// per placed segment and the total duration. Times are ticks from the project start.
//
// The result is computed on demand and holds pointers into the project it was made from:
// it is valid only while that project value stays unchanged.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tavmir_interval_utils/interval.hpp"
#include "tavmir_interval_utils/ticks.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir_store::store::project::timeline::resolve {

using tavmir_interval_utils::Ticks;

// At most this many layers per layer key; a clip that overlaps something in all of them is
// left out.
inline constexpr std::size_t kMaxLayers = 30;

struct ResolvedScene {
  const Scene* scene = nullptr;
  Ticks start = 0;
  Ticks end = 0;
};

// A clip segment in a layer, or a screen zoom.
struct AbsoluteSegment {
  const SceneTimelineSegment* segment = nullptr;
  const Scene* scene = nullptr;
  Ticks absolute_start_time = 0;
  Ticks absolute_end_time = 0;
};

// The working record of layout resolution. `model` is the Layout segment it comes from, none
// for a layout derived from the video layers; a kind of none means no layout there.
struct AbsoluteLayoutSegment {
  const SceneTimelineSegment* model = nullptr;
  std::optional<LayoutKind> kind;
  Ticks absolute_start_time = 0;
  Ticks absolute_end_time = 0;

  static AbsoluteLayoutSegment with_range(const AbsoluteLayoutSegment& segment, Ticks start, Ticks end);
};

// "AbsoluteLayoutSegment { model: ..., kind: ..., absolute_start_time: 15000 (1.5s), ... }"
std::string debug_string(const AbsoluteLayoutSegment& segment);

struct ResolvedLayoutSegment {
  std::optional<LayoutKind> kind;
  // The scene in which the layout starts.
  const Scene* scene = nullptr;
  const SceneTimelineSegment* model = nullptr;
  Ticks absolute_start_time = 0;
  Ticks absolute_end_time = 0;
};

// Segments in the order they were placed; no two overlap (they may touch).
using Layer = std::vector<AbsoluteSegment>;

// One video layer's clip as input of the derived layouts.
struct LayerInterval {
  std::optional<VideoContentKind> content_kind;
  std::uint32_t layer_index = 0;
  Ticks start = 0;
  Ticks end = 0;
};

// How scene_at treats the ends of a scene.
enum class SceneBoundary {
  StartInclusive,  // start <= t < end
  EndInclusive,    // start < t <= end
  BothInclusive,   // start <= t <= end
  Exclusive,       // start < t < end
};

struct TrackItem {
  struct Video {
    const AbsoluteSegment* segment;
  };
  struct Audio {
    const AbsoluteSegment* segment;
  };
  struct Layout {
    const ResolvedLayoutSegment* segment;
  };
  struct ScreenZoom {
    const AbsoluteSegment* segment;
  };
  using Variant = std::variant<Video, Audio, Layout, ScreenZoom>;
  Variant value;
};

struct ResolvedTrack {
  struct Video {
    const Layer* layer;
  };
  struct Audio {
    const Layer* layer;
  };
  struct Layout {
    const std::vector<ResolvedLayoutSegment>* layouts;
  };
  struct ScreenZoom {
    const std::vector<AbsoluteSegment>* screen_zooms;
  };
  using Variant = std::variant<Video, Audio, Layout, ScreenZoom>;
  Variant value;

  // One item per element of the track, in track order, tagged with the track's kind.
  std::vector<TrackItem> items() const;
};

struct ResolvedTimeline {
  // Every scene, in scene order.
  std::vector<ResolvedScene> scenes;
  // Ascending by start.
  std::vector<ResolvedLayoutSegment> layouts;
  // Grouped by scene in scene order.
  std::vector<AbsoluteSegment> screen_zooms;
  // Keys in the fixed order (none, then the kinds in declaration order), which is the order
  // of std::optional over the enum; under a key the layers by index.
  std::map<std::optional<VideoContentKind>, std::vector<Layer>> video_layers;
  std::map<std::optional<AudioContentKind>, std::vector<Layer>> audio_layers;
  // Track number of every segment placed in a layer, a kept layout or a screen zoom.
  std::map<std::string_view, std::uint32_t, std::less<>> segment_tracks;
  // End of the last scene; 0 without scenes.
  Ticks duration = 0;

  // A position as project time, no later than `duration` (there is no lower bound). Fails
  // with "Scene not found " and the id for a relative position in a missing scene.
  Ticks absolute_time(const TimelinePosition& position) const;
  // Start and end, not compared; the start's error first.
  std::pair<Ticks, Ticks> absolute_range(const TimelineRange& range) const;
  // The first scene that holds the position under `boundary`, with the time within it; for
  // an absolute position that no scene holds, no scene and the unclamped project time.
  std::pair<const ResolvedScene*, Ticks> scene_at(const TimelinePosition& position, SceneBoundary boundary) const;
  // The scenes that overlap the range (touching it is not enough) or that a selection names,
  // each once, in scene order.
  std::vector<const ResolvedScene*> scenes_touching(const TimelineRange& range,
                                                    const std::vector<TimelineSelection>& selections) const;
  // A Video track per video layer, then an Audio track per audio layer, in key order.
  std::vector<ResolvedTrack> layers() const;
};

ResolvedTimeline resolve(const Project& project);
// The part of `resolve` that needs no layers: the scenes, the screen zooms and the duration,
// equal to those of `resolve`; the layers, layouts and track numbers stay empty. For the
// edits that read nothing else (their cost then does not grow with every clip of the
// project).
ResolvedTimeline resolve_spans(const Project& project);

// Labels of the renderer's layers: "Microphone:0", "Unknown:2"; "Camera:1", "Screen:0".
struct AudioSourceLabel {
  std::optional<AudioContentKind> kind;
  std::uint32_t layer_index = 0;
  std::string to_string() const;
};

struct VideoSourceLabel {
  LayoutSource source;
  std::string to_string() const;
};

}  // namespace tavmir_store::store::project::timeline::resolve

namespace tavmir_interval_utils {

template <>
struct IntervalTraits<tavmir_store::store::project::timeline::resolve::AbsoluteLayoutSegment> {
  using Segment = tavmir_store::store::project::timeline::resolve::AbsoluteLayoutSegment;
  static Ticks start(const Segment& s) { return s.absolute_start_time; }
  static Ticks end(const Segment& s) { return s.absolute_end_time; }
  static Segment with_range(const Segment& s, Ticks start, Ticks end) { return Segment::with_range(s, start, end); }
};

}  // namespace tavmir_interval_utils

template <>
struct fmt::formatter<tavmir_store::store::project::timeline::resolve::AudioSourceLabel> : fmt::formatter<std::string> {
  auto format(const tavmir_store::store::project::timeline::resolve::AudioSourceLabel& label,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(label.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<tavmir_store::store::project::timeline::resolve::VideoSourceLabel> : fmt::formatter<std::string> {
  auto format(const tavmir_store::store::project::timeline::resolve::VideoSourceLabel& label,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(label.to_string(), ctx);
  }
};
