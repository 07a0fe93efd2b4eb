// A drawing, step by step: the options checked, the layer's domain found, the motion blur
// planned, the content drawn and blurred, and the layer copied over the whole surface or
// composited with its shadow (or placed rotated). Each step lives in a source of its own
// (detail.hpp names them).

#include "video/compositor/compositor.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "video/compositor/detail.hpp"

namespace tavmir_render::video::compositor {

namespace compositor_detail {

// Whether a drawing can show anything: its numbers finite, its rectangles and picture not
// empty.
bool drawable(const Image& image, const DrawOptions& o) {
  if (!finite(o.src) || !finite(o.dst) || !std::isfinite(o.radius) || !std::isfinite(o.opacity) ||
      !std::isfinite(o.rotation_degrees) || !std::isfinite(o.pivot_x) || !std::isfinite(o.pivot_y)) {
    return false;
  }
  if (o.motion_blur_previous && !finite(*o.motion_blur_previous)) return false;
  return o.dst.width() > 0 && o.dst.height() > 0 && o.src.width() > 0 && o.src.height() > 0 && image.width > 0 &&
         image.height > 0;
}

}  // namespace compositor_detail

using namespace compositor_detail;

PixelBox Compositor::reach_of(int width, int height, const DrawOptions& o) {
  const Box surface{0, 0, width, height};
  const std::optional<Turn> turn = turn_of(o);
  const Box domain = layer_domain(surface, turn);
  // The drawn or blurred layer, then its shadow: a grid of whole cells around it, shifted down.
  Box box = pixel_bounds(o.dst);
  if (o.motion_blur_previous) box = unite(box, pixel_bounds(*o.motion_blur_previous));
  box = intersect(box, domain);
  if (box.empty()) return {};
  if (o.shadow) {
    Box cast = grow(box, kShadowReach + 2 * kCell);
    cast.y1 += static_cast<int>(kShadowOffsetY);
    box = intersect(unite(box, cast), domain);
  }
  if (turn) {
    // The layer's box turned about the pivot, as placed.
    float x0 = kCoordinateLimit, y0 = kCoordinateLimit, x1 = -kCoordinateLimit, y1 = -kCoordinateLimit;
    for (const auto& [lx, ly] : {std::pair{box.x0, box.y0}, std::pair{box.x1, box.y0}, std::pair{box.x0, box.y1},
                                 std::pair{box.x1, box.y1}}) {
      const double dx = lx - turn->pivot_x;
      const double dy = ly - turn->pivot_y;
      const float x = static_cast<float>(turn->cos_a * dx - turn->sin_a * dy + turn->pivot_x);
      const float y = static_cast<float>(turn->sin_a * dx + turn->cos_a * dy + turn->pivot_y);
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
    box = grow(pixel_bounds(RectF{x0, y0, x1, y1}), 2);
  }
  box = intersect(box, surface);
  if (box.empty()) return {};
  return {box.x0, box.y0, box.x1, box.y1};
}

bool Compositor::wide_vectors() const {
  // AVX2 where the processor has it (the plain path gives the same pixels).
#if defined(__x86_64__)
  return blur_has_avx2() && wide_blur_;
#else
  return false;
#endif
}

void Compositor::draw(std::uint8_t* pixels, int width, int height, const Image& image, const DrawOptions& o) {
  if (!drawable(image, o)) return;
  const float opacity = std::clamp(o.opacity, 0.0f, 1.0f);
  const RoundRect shape{o.dst.l, o.dst.t, o.dst.r, o.dst.b,
                        std::clamp(o.radius, 0.0f, std::min(o.dst.width(), o.dst.height()) / 2)};
  const Box surface{0, 0, width, height};
  const std::optional<Turn> turn = turn_of(o);
  const Box domain = layer_domain(surface, turn);

  // What of the content the drawing needs: its part over the domain, or what the motion
  // blur's samples read.
  Box needed = intersect(pixel_bounds(o.dst), domain);
  std::optional<MotionBlur> motion;
  if (o.motion_blur_previous) {
    motion = plan_motion_blur(o.dst, *o.motion_blur_previous, domain);
    if (motion->blurred.empty()) return;
    needed = motion->needed;
  }
  const bool wide = wide_vectors();

  // The drawn content: the picture through its rounded rectangle, at the paint's opacity
  // (every pixel of the layer is written).
  Layer drawn;
  const KeptBuffer keep_drawn{spare_[0], drawn.pixels};
  drawn.reshape(needed.empty() ? Box{} : needed);
  if (!needed.empty()) {
    const std::vector<LevelTaps> levels = levels_for(image, o, needed);
    draw_content(drawn, levels, image.bgra, shape, opacity, corners_for(o.dst, shape.radius), wide, bands_);
  }

  // The motion blur of the drawn content; when it covers the surface with opaque pixels the
  // frame is its pixels there.
  Layer moved;
  const KeptBuffer keep_moved{spare_[1], moved.pixels};
  // A blurred layer over the whole surface that fails to cover it with opaque pixels shows
  // its shadow only where it is not opaque (a zoom's blurred edge): its margin is blurred,
  // and its shadow made, only for the cells that those pixels read. Without a shadow no
  // pixel outside the surface is read.
  std::optional<ShadowGrid> shadow;
  std::optional<ShadowSpans> spans;
  const MarginNeed need = [&](const Layer& m, const Box& part) -> Box {
    if (!o.shadow) return {};
    if (!contains(m.box, surface)) return part;
    if (!spans) {
      shadow.emplace().place(m.box);
      spans = shadow->spans_for(surface.y0, unopaque_spans(m, surface, bands_));
    }
    return shadow->cast_within(*spans, part);
  };
  if (motion && blur_motion(drawn, moved, *motion, turn ? nullptr : &surface, wide, bands_, need)) {
    drop_fill(pixels);
    copy_onto(moved, surface, pixels, bands_);
    return;
  }
  const Layer& result = motion ? moved : drawn;

  // A layer that covers the whole surface with opaque pixels hides its own shadow and all
  // that lies below: the frame is then its pixels, copied (a blurred one has said so).
  if (!turn && !motion && covers_opaquely(result, surface, bands_)) {
    drop_fill(pixels);
    copy_onto(result, surface, pixels, bands_);
    return;
  }
  settle_under(pixels);

  // The shadow, and all that the layer reaches with it.
  if (spans) {
    shadow->build(result, bands_, shadows_, &*spans);
  } else if (o.shadow && !result.box.empty()) {
    shadow.emplace().build(result, bands_, shadows_);
  }
  const ShadowGrid* cast = shadow ? &*shadow : nullptr;
  const Box reach = shadow ? unite(result.box, shadow->reach()) : result.box;

  // Source-over onto the surface; rotated, the layer with its shadow, unrotated, then placed
  // turned about the pivot.
  if (turn) {
    place_rotated(result, cast, intersect(reach, domain), *turn, spare_[2], pixels, surface, bands_, wide);
  } else {
    composite(pixels, width, surface, intersect(reach, surface), result, cast, bands_, wide);
  }
}

}  // namespace tavmir_render::video::compositor
