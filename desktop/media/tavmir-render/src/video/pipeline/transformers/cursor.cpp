/*
 * Builds the drawn cursor of a frame and moves it with its layer. `load_cursor` creates
 * `state.cursor`, `place_cursor` computes its targets from the layer's current rectangle,
 * `animate_cursor` steps towards them, and `hide_layers_under_cursor` compares the result with the
 * layers. They depend on each other in that order, with `animate_layers` done before placing and
 * `animate_opacity` after hiding. Without a cursor in the state the last three do nothing.
 */
#include "video/pipeline/transformers/cursor.hpp"

#include <algorithm>

#include "video/images.hpp"
#include "video/pipeline/source/manager.hpp"
#include "video/pipeline/transformers/animate.hpp"

namespace tavmir_render::video::pipeline::transformers {

namespace {

constexpr float kPressedScale = 0.7f;
// At 0.3 degrees a pixel, a move of 100 pixels in one frame reaches the limit of 30.
constexpr float kTiltPerPixel = 0.3f;
constexpr float kMaxTilt = 30.0f;

}  // namespace

tavmir_async::Task<void> load_cursor(const TransformContext& ctx, FrameState& state) {
  const RenderLayerState* owner = nullptr;
  for (const auto& layer : state.layers) {
    if (layer.requires_synthetic_cursor && layer.cursor) {
      owner = &layer;
      break;
    }
  }
  if (owner == nullptr) co_return;
  // Copied before the wait below, so that nothing after it relies on a pointer into
  // `state.layers`.
  const CursorInfo info = *owner->cursor;
  const std::string layer_id = owner->id;
  const std::uint8_t index = images::cursor_picture_index(info.shape);
  const auto image = co_await ctx.sources.cursor_image(index);
  CursorState cursor;
  cursor.layer_id = layer_id;
  // The spring is stiffer while a button is down, so the cursor keeps closer to the pointer during
  // a press or drag.
  cursor.position_animation =
      info.pressed ? AnimationConfig::spring(35.0f, 2.2f, 0.1f) : AnimationConfig::spring(15.0f, 1.8f, 0.1f);
  cursor.image = image->sample();
  cursor.info = info;
  cursor.image_index = index;
  state.cursor = std::move(cursor);
}

void place_cursor(const TransformContext& ctx, FrameState& state) {
  if (!state.cursor) return;
  CursorState& cursor = *state.cursor;
  const RenderLayerState* layer = find_layer_state(state.layers, cursor.layer_id);
  if (layer == nullptr || !cursor.info.pointer_position) return;
  const Rect& source = layer->source_rect;
  // Both sizes divide below; a crop without an area gives the pointer no place.
  if (source.width == 0 || source.height == 0) return;

  const float pw = static_cast<float>(layer->sample->width());
  const float ph = static_cast<float>(layer->sample->height());
  const Point pointer = *cursor.info.pointer_position;
  // The pointer is a fraction of the whole picture, so it is taken to picture pixels, then into
  // the crop, then onto the layer. With a picture 1000 wide, a crop from 200 that is 500 wide and
  // a layer at 0 that is 250 wide, pointer 0.5 gives (500 - 200) / 500 * 250 = 150.
  const float px = layer->x.current + layer->width.current * (pointer.x * pw - source.x) / source.width;
  const float py = layer->y.current + layer->height.current * (pointer.y * ph - source.y) / source.height;

  // A layer laid out without a width has no zoom to size the cursor by.
  const float zoom = layer->layout_rect.width > 0 ? layer->zoomed_rect.width / layer->layout_rect.width : 1.0f;
  const float press = cursor.info.pressed ? kPressedScale : 1.0f;
  const auto& picture = images::kCursorPictures[cursor.image_index];
  // The cursor is a tenth of its picture's size before the factors: 320 pixels at zoom 2, pressed,
  // with scale 1, give 32 * 2 * 0.7 = 44.8.
  const float width = static_cast<float>(cursor.image->width()) / 10 * zoom * press / ctx.scale;
  const float height = static_cast<float>(cursor.image->height()) / 10 * zoom * press / ctx.scale;
  // The hotspot is a fraction of the drawn size, so it stays on the pointer at whatever zoom or
  // press.
  const float x = px - picture.hotspot_x * width;
  const float y = py - picture.hotspot_y * height;
  cursor.target_rect = Rect{x, y, width, height};
  cursor.target_opacity = 1.0f;

  float tilt = 0;
  if (ctx.previous != nullptr && ctx.previous->cursor) {
    // Measured between the two frames' targets, not the sprung positions: 50 pixels to the right
    // give 15 degrees, to the left -15.
    tilt = std::clamp((x - ctx.previous->cursor->target_rect.x) * kTiltPerPixel, -kMaxTilt, kMaxTilt);
  }
  cursor.target_tilt = tilt;
  cursor.x = AnimatedValue::at_rest(x);
  cursor.y = AnimatedValue::at_rest(y);
  cursor.width = AnimatedValue::at_rest(width);
  cursor.height = AnimatedValue::at_rest(height);
  cursor.tilt = AnimatedValue::at_rest(tilt);
  cursor.opacity = AnimatedValue::at_rest(1.0f);
}

void animate_cursor(const TransformContext& ctx, FrameState& state) {
  if (!state.cursor) return;
  CursorState& c = *state.cursor;
  // The past is whatever cursor the previous frame had, even one of another layer, so a change of
  // owner is a glide and not a jump.
  const CursorState* p = ctx.previous != nullptr && ctx.previous->cursor ? &*ctx.previous->cursor : nullptr;
  const float dt = frame_period(ctx.frame_rate);
  step(c.x, p ? &p->x : nullptr, c.target_rect.x, c.position_animation, dt);
  step(c.y, p ? &p->y : nullptr, c.target_rect.y, c.position_animation, dt);
  step(c.width, p ? &p->width : nullptr, c.target_rect.width, c.size_animation, dt);
  step(c.height, p ? &p->height : nullptr, c.target_rect.height, c.size_animation, dt);
  step(c.tilt, p ? &p->tilt : nullptr, c.target_tilt, c.tilt_animation, dt);
  step(c.opacity, p ? &p->opacity : nullptr, c.target_opacity, c.opacity_animation, dt);
}

void hide_layers_under_cursor(const TransformContext& ctx, FrameState& state) {
  if (ctx.skip_transitions || !state.cursor) return;
  const CursorState& c = *state.cursor;
  const float cx = c.x.current, cy = c.y.current, cw = c.width.current, ch = c.height.current;
  for (RenderLayerState& layer : state.layers) {
    if (!layer.hide_on_cursor_overlap) continue;
    const float lx = layer.x.current, ly = layer.y.current, lw = layer.width.current, lh = layer.height.current;
    // Rectangles that just touch count as overlapping: a layer ending at x = 100 hides for a
    // cursor starting at 100.
    const bool apart = cy > ly + lh || ly > cy + ch || lx > cx + cw || cx > lx + lw;
    if (apart) continue;
    // This sets the goal and `animate_opacity` does the fading; a first frame has nothing to fade
    // from and starts hidden.
    layer.target_opacity = 0;
    if (ctx.previous == nullptr) layer.opacity = AnimatedValue::at_rest(0.0f);
  }
}

}  // namespace tavmir_render::video::pipeline::transformers
