/*
 * Moves what a frame shows from the previous frame's values towards this frame's targets.
 * `apply_zoom` changes the target rectangle, radius and motion of one layer; `animate_layers` then
 * steps rectangles, crops and radii, and `animate_opacity` steps the opacities. Both go through
 * `step`, which finds the past in `ctx.previous`, matched by layer id, so frames build on each
 * other in order. The zoom has to be applied before `animate_layers`, which reads the targets it
 * writes.
 */
#include "video/pipeline/transformers/animate.hpp"

#include <algorithm>
#include <cmath>

namespace tavmir_render::video::pipeline::transformers {

namespace {

// Below this distance from 1 a zoom factor is no zoom.
constexpr float kNoZoom = 0.0001f;
// Nor is one beyond any real magnification (0, negative, 1e9: a broken or hostile project).
constexpr float kMinZoom = 0.01f;
constexpr float kMaxZoom = 100.0f;
// After a zoom the layer springs back as slowly as it went in, for this long.
constexpr double kZoomOutSeconds = 1.0;

// The end of a segment is exclusive: with [2, 4) and [4, 6), time 4 gives the second. Where
// segments overlap, the first in the list wins. The result points into the timeline, so it is good
// only while that list is unchanged.
const ScreenZoomSegment* zoom_at(const RenderTimeline& timeline, double t) {
  for (const ScreenZoomSegment& segment : timeline.screen_zoom) {
    if (segment.segment_start_time <= t && t < segment.segment_end_time) return &segment;
  }
  return nullptr;
}

// Into [low, high]; when low > high (a zoom below 1) the low bound wins.
float clamp_focus(float value, float low, float high) { return std::max(low, std::min(value, high)); }

}  // namespace

float frame_period(double frame_rate) { return 1.0f / static_cast<float>(frame_rate); }

// Leaves `current` for drawing and, after a spring, `velocity` for the next frame. `state` is 1
// after a spring step and 0 after the other kinds, which tells the next step whether the velocity
// means anything.
void step(AnimatedValue& value, const AnimatedValue* previous, float target, const AnimationConfig& config, float dt) {
  // A value that went wrong in one frame is not carried into the next: it starts afresh.
  if (previous != nullptr && !(std::isfinite(previous->current) && std::isfinite(previous->velocity))) {
    previous = nullptr;
  }
  switch (config.kind) {
    case AnimationConfig::Kind::Immediate:
      value.current = target;
      value.state = 0;
      return;
    case AnimationConfig::Kind::Linear: {
      const float start = previous != nullptr ? previous->current : value.initial;
      // `a` is a speed in units per second. With a = 5 and dt = 0.1 a value moves 0.5 a frame:
      // from 0 towards 0.8 it goes to 0.5, and then, as 1.0 would pass the target, to 0.8 exactly.
      const float move = config.a * dt;
      float result = target;
      if (start < target) {
        if (start + move < target) result = start + move;
      } else if (start > target) {
        if (start - move > target) result = start - move;
      }
      value.current = result;
      value.state = 0;
      return;
    }
    case AnimationConfig::Kind::Spring: {
      const float x = previous != nullptr ? previous->current : value.initial;
      // A value that was not on a spring in the previous frame starts this one from rest, keeping
      // its position.
      const float u = previous != nullptr && previous->state == 1 ? previous->velocity : 0.0f;
      const float stiffness = config.a;
      const float damping = config.b;
      const float mass = config.c;
      // The velocity is updated first and the position moves by the new one; using the old
      // velocity would make the spring less stable. From rest at 0 towards 1, with stiffness 15,
      // damping 1.8, mass 0.1 and dt = 1/60, the velocity becomes 2.5 and the value about 0.042.
      // The mass divides, so it must not be 0.
      const float next = u + ((-damping * u - (x - target) * stiffness) / mass) * dt;
      value.current = x + next * dt;
      value.velocity = next;
      value.state = 1;
      return;
    }
  }
}

// Zooms a single layer: the first screen layer or, without one, the first that carries a cursor.
// With a previous frame it sets targets and leaves the motion to `animate_layers`.
void apply_zoom(const TransformContext& ctx, FrameState& state) {
  if (ctx.skip_transitions) return;
  RenderLayerState* layer = nullptr;
  for (auto& candidate : state.layers) {
    if (candidate.content_kind == kScreen) {
      layer = &candidate;
      break;
    }
  }
  if (layer == nullptr) {
    for (auto& candidate : state.layers) {
      if (candidate.cursor) {
        layer = &candidate;
        break;
      }
    }
  }
  if (layer == nullptr) return;

  const double t = state.time;
  const ScreenZoomSegment* zoom = zoom_at(ctx.timeline, t);
  // The range test is written as a negation so that a NaN factor, which fails both comparisons,
  // also counts as no zoom.
  if (zoom == nullptr || std::abs(zoom->zoom_factor - 1.0f) < kNoZoom ||
      !(zoom->zoom_factor >= kMinZoom && zoom->zoom_factor <= kMaxZoom)) {
    // `zoom_time` is the time of the last zoomed frame. If that was 4.0, the layer keeps the
    // zoom's spring for frames before 5.0 and takes its usual layout motion again from then on.
    if (layer->zoom_active && t - layer->zoom_time < kZoomOutSeconds) layer->layout_animation = kZoomSpring;
    return;
  }
  const float d = zoom->zoom_factor;
  std::optional<Point> focus;
  // A focus set by hand goes before the cursor's. With neither, the layer keeps its targets and is
  // not marked as zoomed.
  if (zoom->manual_focus_point) {
    focus = Point{zoom->manual_focus_point->x_ratio, zoom->manual_focus_point->y_ratio};
  } else if (layer->cursor && layer->cursor->focus_position) {
    focus = layer->cursor->focus_position;
  }
  if (!focus) return;

  const Rect& r = layer->layout_rect;
  // Keeps the enlarged rectangle over the whole layout rectangle. At d = 2 the focus stays in 0.25
  // to 0.75: for a layout rectangle at 0, 100 wide, a focus of 0.1 becomes 0.25 and the zoomed one
  // runs from 0 to 200, with no gap on the left.
  const float fx = clamp_focus(focus->x, 0.5f / d, 1 - 0.5f / d);
  const float fy = clamp_focus(focus->y, 0.5f / d, 1 - 0.5f / d);
  // Puts the focus point of the enlarged rectangle at the centre of the layout rectangle.
  layer->zoomed_rect = Rect{r.x + r.width / 2 - fx * r.width * d, r.y + r.height / 2 - fy * r.height * d,
                            r.width * d, r.height * d};
  layer->zoomed_radius = layer->layout_radius * d;
  layer->layout_animation = kZoomSpring;
  layer->zoom_active = true;
  layer->zoom_time = t;
  // Without a previous frame there is nothing to spring from, so the layer starts already zoomed.
  if (ctx.previous == nullptr) {
    layer->x = AnimatedValue::at_rest(layer->zoomed_rect.x);
    layer->y = AnimatedValue::at_rest(layer->zoomed_rect.y);
    layer->width = AnimatedValue::at_rest(layer->zoomed_rect.width);
    layer->height = AnimatedValue::at_rest(layer->zoomed_rect.height);
    layer->radius = AnimatedValue::at_rest(layer->zoomed_radius);
  }
}

void animate_layers(const TransformContext& ctx, FrameState& state) {
  const float dt = frame_period(ctx.frame_rate);
  for (RenderLayerState& layer : state.layers) {
    // A layer that was not in the previous frame has no past, and its values start from their own
    // `initial`.
    const RenderLayerState* p = ctx.previous ? find_layer_state(ctx.previous->layers, layer.id) : nullptr;
    const AnimationConfig& config = layer.layout_animation;
    step(layer.x, p ? &p->x : nullptr, layer.zoomed_rect.x, config, dt);
    step(layer.y, p ? &p->y : nullptr, layer.zoomed_rect.y, config, dt);
    step(layer.width, p ? &p->width : nullptr, layer.zoomed_rect.width, config, dt);
    step(layer.height, p ? &p->height : nullptr, layer.zoomed_rect.height, config, dt);
    step(layer.crop_x, p ? &p->crop_x : nullptr, layer.source_rect.x, config, dt);
    step(layer.crop_y, p ? &p->crop_y : nullptr, layer.source_rect.y, config, dt);
    step(layer.crop_width, p ? &p->crop_width : nullptr, layer.source_rect.width, config, dt);
    step(layer.crop_height, p ? &p->crop_height : nullptr, layer.source_rect.height, config, dt);

    // The crop follows the rectangle's current aspect, so the picture is never distorted. A
    // rectangle or crop without an area (an empty box, a spring past 0) shows nothing and
    // has no aspect to follow: its crop stays as it moved.
    const float cw = layer.crop_width.current;
    const float ch = layer.crop_height.current;
    const float aspect = layer.width.current / layer.height.current;
    if (cw > 0 && ch > 0 && aspect > 0 && std::isfinite(aspect)) {
      float width = aspect * ch;
      float height = ch;
      // Keeps the larger centred part of the crop that has the rectangle's shape. A 1920x1080 crop
      // in a square becomes 1080x1080, moved right by 420; at aspect 2 it becomes 1920x960, moved
      // down by 60. The next frame steps on from these fitted values.
      if (aspect > cw / ch) {
        width = cw;
        height = cw / aspect;
      }
      layer.crop_x.current += (cw - width) / 2;
      layer.crop_y.current += (ch - height) / 2;
      layer.crop_width.current = width;
      layer.crop_height.current = height;
    }

    step(layer.radius, p ? &p->radius : nullptr, layer.zoomed_radius, config, dt);
  }
}

// Kept apart from `animate_layers` because `hide_layers_under_cursor` needs the moved rectangles
// and changes `target_opacity`, which is read here.
void animate_opacity(const TransformContext& ctx, FrameState& state) {
  const float dt = frame_period(ctx.frame_rate);
  for (RenderLayerState& layer : state.layers) {
    const RenderLayerState* p = ctx.previous ? find_layer_state(ctx.previous->layers, layer.id) : nullptr;
    step(layer.opacity, p ? &p->opacity : nullptr, layer.target_opacity, layer.opacity_animation, dt);
  }
}

}  // namespace tavmir_render::video::pipeline::transformers
