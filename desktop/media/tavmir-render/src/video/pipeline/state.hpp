#pragma once

// What every step of a video frame reads and writes: the frame's layers with their animated
// values, the drawn cursor, and the context of the pass.

#include <cstdint>
#include <memory>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_render/timeline.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir_render::video::pipeline {

class SourceManager;

// x, y, width, height.
struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One animated number: `current` is shown in this frame; `initial` is where it starts when
// there is no previous frame; `velocity` counts while `state` is 1 (a spring moved it).
struct AnimatedValue {
  std::uint32_t state = 0;
  float velocity = 0;
  float initial = 0;
  float current = 0;

  static AnimatedValue at_rest(float value) { return {0, 0, value, value}; }
};

struct AnimationConfig {
  enum class Kind : std::uint32_t { Spring = 0, Linear = 1, Immediate = 2 };
  Kind kind = Kind::Immediate;
  // Spring: stiffness, damping, mass; Linear: speed (units per second) in the first.
  float a = 0;
  float b = 0;
  float c = 0;

  static AnimationConfig spring(float stiffness, float damping, float mass) {
    return {Kind::Spring, stiffness, damping, mass};
  }
  static AnimationConfig linear(float speed) { return {Kind::Linear, speed, 0, 0}; }
  static AnimationConfig immediate() { return {}; }
  friend bool operator==(const AnimationConfig&, const AnimationConfig&) = default;
};

inline const AnimationConfig kLayoutSpring = AnimationConfig::spring(30.0f, 3.8f, 0.2f);
inline const AnimationConfig kZoomSpring = AnimationConfig::spring(4.0f, 1.5f, 0.1f);
inline const AnimationConfig kOpacityLinear = AnimationConfig::linear(3.3333333f);

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The recorded cursor at a layer's media time; positions are ratios of the recorded area.
struct CursorInfo {
  std::optional<Point> focus_position;
  std::optional<Point> pointer_position;
  bool pressed = false;
  std::uint8_t shape = 19;
};

enum LayerContentKind : std::uint8_t { kCamera = 0, kScreen = 1, kMicrophone = 2, kNoContentKind = 3 };

// One video layer in one frame.
struct RenderLayerState {
  bool zoom_active = false;
  double zoom_time = 0;
  std::string id;
  AnimatedValue crop_x, crop_y, crop_width, crop_height;
  AnimatedValue x, y, width, height;
  AnimatedValue radius;
  AnimatedValue opacity;
  AnimationConfig layout_animation = kLayoutSpring;
  AnimationConfig opacity_animation = kOpacityLinear;
  std::shared_ptr<const tavmir_sample::VideoSample> sample;
  double time = 0;  // the frame time at which this record was loaded
  Rect source_rect;
  Rect layout_rect;
  Rect zoomed_rect;
  std::optional<CursorInfo> cursor;
  float layout_radius = 0;
  float target_opacity = 1;
  float zoomed_radius = 0;
  bool requires_synthetic_cursor = false;
  bool hide_on_cursor_overlap = false;
  std::uint8_t content_kind = kNoContentKind;
};

// The drawn cursor of a frame.
struct CursorState {
  std::string layer_id;
  AnimatedValue x, y, width, height;
  AnimatedValue tilt;
  AnimatedValue opacity = AnimatedValue::at_rest(1.0f);
  AnimationConfig position_animation;
  AnimationConfig size_animation = AnimationConfig::spring(14.0f, 1.5f, 0.1f);
  AnimationConfig opacity_animation = kOpacityLinear;
  AnimationConfig tilt_animation = AnimationConfig::spring(2.0f, 0.5f, 0.1f);
  std::shared_ptr<const tavmir_sample::VideoSample> image;
  Rect target_rect;
  CursorInfo info;
  float target_tilt = 0;
  float target_opacity = 1;
  std::uint8_t image_index = 0;
};

struct FrameState {
  std::vector<RenderLayerState> layers;  // drawing order: the first lies lowest
  std::optional<CursorState> cursor;
  double time = 0;
};

// What a step says about the timeline itself rather than about one frame (a stretch without a
// layout, a layout whose source has no clip there): every frame of that stretch would say it
// again, so each is said once until the timeline changes. Holds a bounded number of keys.
class TimelineNotes {
 public:
  // True the first time `key` comes since the last `forget`; false once the notes are full.
  bool first(std::string_view key) {
    if (said_.contains(key) || said_.size() >= kMaxNotes) return false;
    said_.emplace(key);
    return true;
  }
  void forget() { said_.clear(); }

 private:
  static constexpr std::size_t kMaxNotes = 64;
  std::set<std::string, std::less<>> said_;
};

// Handed by reference to every step of one pass.
struct TransformContext {
  const RenderTimeline& timeline;
  double duration = 0;
  SourceManager& sources;
  double frame_rate = 0;
  const FrameState* previous = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t surface_width = 0;
  std::int32_t surface_height = 0;
  float scale = 1;
  bool skip_transitions = false;
  // Null: every note is logged each time.
  TimelineNotes* notes = nullptr;
};

// The first layer of `layers` with that id, or null.
inline const RenderLayerState* find_layer_state(const std::vector<RenderLayerState>& layers, const std::string& id) {
  for (const auto& layer : layers) {
    if (layer.id == id) return &layer;
  }
  return nullptr;
}

}  // namespace tavmir_render::video::pipeline
