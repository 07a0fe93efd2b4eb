/*
 * Decides where each layer sits on the surface and which part of its picture it shows.
 * `calculate_layout` takes the layout segment at the frame's time, has `compute_placements` turn
 * its kind and the picture sizes into rectangles, crops and radii, and writes these into the
 * layers by id. The placement functions work on plain sizes and know nothing of the frame state.
 * Layout comes before zoom and animation, which start from the rectangles written here. The order
 * of the placements does not change the drawing order, which is that of `state.layers`.
 */
#include "video/pipeline/transformers/layout.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "video/pipeline/transformers/load.hpp"

namespace tavmir_render::video::pipeline::transformers {

namespace {

constexpr const char* kLayoutTarget = "tavmir_render::video::pipeline::transformers::layout::calculate_layout";
constexpr const char* kFullscreenTarget =
    "tavmir_render::video::pipeline::transformers::layout::calculate_layout::fullscreen";
constexpr const char* kCustomTarget = "tavmir_render::video::pipeline::transformers::layout::calculate_layout::custom";

// Whether to say it now: the first time since the timeline changed, or always without notes.
bool first_time(TimelineNotes* notes, std::string_view key) { return notes == nullptr || notes->first(key); }

// The first match wins. The pointer leads into `sources`, which must stay unchanged while it is
// used.
const LayoutSource* find_source(const std::vector<LayoutSource>& sources, const std::string& id) {
  for (const auto& source : sources) {
    if (source.id == id) return &source;
  }
  return nullptr;
}

// The smaller one; a NaN loses.
float min_number(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Margins and radii are mostly shares of the larger side `m`, so they look alike on wide and tall
// surfaces. A square counts as not landscape and takes the tall branches.
struct Surface {
  float w;
  float h;
  float m;  // the larger side
  bool landscape() const { return w > h; }
};

// Shows the whole picture: over the full surface if the shapes agree, else fitted inside a margin
// with rounded corners. A 1440x1080 picture on 1920x1080 gets a margin of 24, a height of 1032, a
// width of 1376, x = 272 and a radius of 19.2.
LayoutPlacement framed_screen(const Surface& s, const LayoutSource& source) {
  const float sw = source.width;
  const float sh = source.height;
  LayoutPlacement out{source.id, Rect{0, 0, s.w, s.h}, Rect{0, 0, sw, sh}, 0, false};
  // The tolerance lets near matches fill the surface: 1366x768 on 1920x1080 differs by about 0.001
  // and gets no frame.
  if (std::abs(sw / sh - s.w / s.h) > 0.01f) {
    const float margin = 0.05f * 0.25f * s.m;
    const float aw = s.w - 2 * margin;
    const float ah = s.h - 2 * margin;
    const float aspect = sw / sh;
    if (aspect > aw / ah) {
      const float height = aw / aspect;
      out.rect = Rect{margin, (ah - height) * 0.5f + margin, aw, height};
    } else {
      const float width = aspect * ah;
      out.rect = Rect{(aw - width) * 0.5f + margin, margin, width, ah};
    }
    out.radius = 0.01f * s.m;
  }
  return out;
}

// Places the main picture as large as it fits and lays the side panel over the surface at one
// edge, so the two may overlap. `After` means right on a landscape surface and bottom on others.
std::vector<LayoutPlacement> floating_side(const Surface& s, const std::vector<LayoutSource>& sources,
                                           const std::string& main_id, const std::string& side_id,
                                           SidePosition position) {
  std::vector<LayoutPlacement> out;
  const float l = 0.01f * s.m;
  const bool after = position == SidePosition::After;
  if (const LayoutSource* main = find_source(sources, main_id)) {
    const float sw = main->width;
    const float sh = main->height;
    // A picture of the surface's shape fills it and is not shifted; the panel then covers part of
    // it.
    if (std::abs(s.w / s.h - sw / sh) < 0.01f) {
      out.push_back({main->id, Rect{0, 0, s.w, s.h}, Rect{0, 0, sw, sh}, 0, false});
    } else {
      const float aw = s.w - 2 * l;
      const float ah = s.h - 2 * l;
      // The smaller scale fits both directions. A NaN from one of them is ignored, so the other
      // still gives a size.
      const float k = min_number(aw / sw, ah / sh);
      Rect rect{0, 0, k * sw, k * sh};
      rect.x = (aw - rect.width) * 0.5f + l;
      rect.y = (ah - rect.height) * 0.5f + l;
      if (s.landscape()) {
        // Moves the picture away from the panel by an eighth of the surface, but not past the
        // margin. For 1440x1080 on 1920x1080 the margin is 19.2 and the centred x is 265.6: with
        // the panel on the right it becomes 25.6, with the panel on the left 505.6.
        rect.x = after ? std::max(l, rect.x - s.w * 0.125f) : std::min(rect.x + s.w * 0.125f, s.w - rect.width - l);
      } else {
        rect.y = after ? std::max(l, rect.y - s.h * 0.125f) : std::min(rect.y + s.h * 0.125f, s.h - rect.height - l);
      }
      out.push_back({main->id, rect, cover_crop(sw, sh, rect.width, rect.height), l, false});
    }
  }
  // The panel does not depend on the main layer: it is placed without one too.
  if (const LayoutSource* side = find_source(sources, side_id)) {
    Rect rect;
    if (s.landscape()) {
      // The panel is a quarter of the long side, with a tenth of that as its margin: on 1920x1080
      // it is 480x984, 48 from the edges, at x = 1392 when it comes after.
      const float n = 0.1f * 0.25f * s.w;
      rect.width = 0.25f * s.w;
      rect.height = s.h - 2 * n;
      rect.y = n;
      rect.x = after ? s.w - n - rect.width : n;
    } else {
      const float n = 0.1f * 0.25f * s.h;
      rect.height = 0.25f * s.h;
      rect.width = s.w - 2 * n;
      rect.x = n;
      rect.y = after ? s.h - n - rect.height : n;
    }
    out.push_back({side->id, rect, cover_crop(side->width, side->height, rect.width, rect.height), l, true});
  }
  return out;
}

// Splits the surface between the main picture, uncropped, and the side source, which is cropped to
// the space left. If that space is too narrow, the floating arrangement is used instead.
std::vector<LayoutPlacement> side_by_side(const Surface& s, const std::vector<LayoutSource>& sources,
                                          const std::string& main_id, const std::string& side_id,
                                          SidePosition position) {
  const LayoutSource* main = find_source(sources, main_id);
  if (main != nullptr) {
    const float a = main->width / main->height;
    // The length the main picture takes along the long side when it fills the short one between
    // two margins of 0.01 * m.
    const float extent = s.landscape() ? (s.h - 0.02f * s.m) * a : (s.w - 0.02f * s.m) / a;
    // Takes off three margins, at both ends and between the two. On 1920x1080 a 4:3 picture is
    // 1388.8 long and leaves 473.6, a share of 0.247, so they stand side by side; a 16:9 one
    // leaves under 0.01 and the panel floats.
    const float room = (s.m - extent - 0.03f * s.m) / s.m;
    if (room < 0.15f) return floating_side(s, sources, main_id, side_id, position);
  }
  std::vector<LayoutPlacement> out;
  const float m = 0.01f * s.m;
  const bool after = position == SidePosition::After;
  // The main picture's length along the long side. It stays 0 when that source is absent, and the
  // side source then gets nearly the whole surface.
  float c = 0;
  if (main != nullptr) {
    const float a = main->width / main->height;
    Rect rect;
    if (s.landscape()) {
      rect.height = s.h - 2 * m;
      rect.width = a * (s.h - 2 * m);
      rect.y = m;
      rect.x = after ? m : s.w - rect.width - m;
      c = rect.width;
    } else {
      rect.width = s.w - 2 * m;
      rect.height = (s.w - 2 * m) / a;
      rect.x = m;
      rect.y = after ? m : s.h - rect.height - m;
      c = rect.height;
    }
    // The rectangle was built from the picture's own aspect, so the whole picture fits without a
    // crop.
    out.push_back({main->id, rect, Rect{0, 0, main->width, main->height}, m, false});
  }
  if (const LayoutSource* side = find_source(sources, side_id)) {
    Rect rect;
    if (s.landscape()) {
      // Two outer margins, the gap and the main picture come off: 1920 - 38.4 - (19.2 + 1388.8) =
      // 473.6, the space that was checked above. Placed after, it starts at 1427.2, one margin
      // past the main picture's end at 1408.
      rect.width = (s.w - 2 * m) - (m + c);
      rect.height = s.h - 2 * m;
      rect.y = m;
      rect.x = after ? s.w - rect.width - m : m;
    } else {
      rect.width = s.w - 2 * m;
      rect.height = (s.h - 2 * m) - (m + c);
      rect.x = m;
      rect.y = after ? s.h - rect.height - m : m;
    }
    out.push_back({side->id, rect, cover_crop(side->width, side->height, rect.width, rect.height), m, true});
  }
  return out;
}

}  // namespace

// The largest centred part of an sw x sh picture with the shape of tw x th: 1920x1080 for a box of
// 480x984 gives a crop about 527 wide and 1080 high, at x = 697. It counts from the picture's own
// corner, so a caller with an offset adds it.
Rect cover_crop(float sw, float sh, float tw, float th) {
  const float t = tw / th;
  // A box without an area shows nothing, whatever its crop: the whole picture, so that the
  // next box's crop is reached from a real one.
  if (!(sw > 0 && sh > 0 && tw > 0 && th > 0 && std::isfinite(t) && t > 0)) return Rect{0, 0, sw, sh};
  Rect crop;
  if (sw / sh > t) {
    crop.width = t * sh;
    crop.height = sh;
  } else {
    crop.width = sw;
    crop.height = sw / t;
  }
  crop.x = (sw - crop.width) * 0.5f;
  crop.y = (sh - crop.height) * 0.5f;
  return crop;
}

// A kind that names no layer is an error and throws. A named layer that is not among the sources
// is normal and gets no placement; the fullscreen and custom kinds also log a warning, once for
// each key in `notes`, or each time when `notes` is null.
std::vector<LayoutPlacement> compute_placements(const RenderLayoutKind& kind, const std::vector<LayoutSource>& sources,
                                                float surface_width, float surface_height, float width,
                                                TimelineNotes* notes) {
  const Surface s{surface_width, surface_height, std::max(surface_width, surface_height)};
  std::vector<LayoutPlacement> out;
  if (const auto* camera = std::get_if<RenderLayoutKind::CameraFullscreen>(&kind.value)) {
    if (!camera->layer) {
      throw tavmir::Error("Invalid layout kind for camera fullscreen: " + tavmir_serde::debug_string(kind));
    }
    const LayoutSource* main = find_source(sources, *camera->layer);
    // A camera layout over a stretch without a camera clip: nothing to place.
    if (main == nullptr) {
      if (first_time(notes, "camera fullscreen")) {
        tavmir_log::warn(kFullscreenTarget, "Main source not found for camera fullscreen layout");
      }
      return out;
    }
    // The camera fills the surface whatever its shape and loses what sticks out, where a screen
    // would be framed whole.
    out.push_back({main->id, Rect{0, 0, s.w, s.h}, cover_crop(main->width, main->height, s.w, s.h), 0, false});
  } else if (const auto* screen = std::get_if<RenderLayoutKind::ScreenFullscreen>(&kind.value)) {
    if (!screen->layer) {
      throw tavmir::Error("Invalid layout kind for screen fullscreen: " + tavmir_serde::debug_string(kind));
    }
    const LayoutSource* main = find_source(sources, *screen->layer);
    if (main == nullptr) {
      if (first_time(notes, "screen fullscreen")) {
        tavmir_log::warn(kFullscreenTarget, "Main source not found for screen fullscreen layout");
      }
      return out;
    }
    out.push_back(framed_screen(s, *main));
  } else if (const auto* corner = std::get_if<RenderLayoutKind::CornerOverlay>(&kind.value)) {
    // Both names must be set, but either source may be absent; the other is placed all the same.
    if (!corner->main_layer || !corner->overlay_layer) throw tavmir::Error("Invalid layout kind for corner overlay");
    if (const LayoutSource* main = find_source(sources, *corner->main_layer)) out.push_back(framed_screen(s, *main));
    if (const LayoutSource* overlay = find_source(sources, *corner->overlay_layer)) {
      // A square of 15 % of the larger side, 2 % from the edges. On 1920x1080 it is 288 wide with
      // a distance of 38.4, so the bottom right corner gives x = 1593.6 and y = 753.6.
      const float side = 0.15f * s.m;
      const float c = 0.08f * 0.25f * s.m;
      Rect rect{c, c, side, side};
      if (corner->corner == Corner::TopRight || corner->corner == Corner::BottomRight) rect.x = s.w - side - c;
      if (corner->corner == Corner::BottomLeft || corner->corner == Corner::BottomRight) rect.y = s.h - side - c;
      // The target 1x1 asks for a square crop: 1920x1080 gives the middle 1080x1080.
      out.push_back({overlay->id, rect, cover_crop(overlay->width, overlay->height, 1, 1), 0.01f * s.m, true});
    }
  } else if (const auto* side = std::get_if<RenderLayoutKind::Side>(&kind.value)) {
    if (!side->main_layer || !side->side_layer) throw tavmir::Error("Invalid layout kind for side");
    out = side_by_side(s, sources, *side->main_layer, *side->side_layer, side->side_position);
  } else if (const auto* floating = std::get_if<RenderLayoutKind::FloatingSide>(&kind.value)) {
    if (!floating->main_layer || !floating->side_layer) throw tavmir::Error("Invalid layout kind for floating side");
    out = floating_side(s, sources, *floating->main_layer, *floating->side_layer, floating->side_position);
  } else {
    const auto& custom = std::get<RenderLayoutKind::Custom>(kind.value);
    // Custom coordinates belong to a canvas `width` wide and are scaled to the surface by one
    // factor for both directions, which keeps their shapes. From 1280 to 1920 the factor is 1.5: x
    // = 100 becomes 150 and a border radius of 8 becomes 12.
    const float k = surface_width / width;
    for (const RenderCustomSource& source : custom.sources) {
      const LayoutSource* found = find_source(sources, source.id);
      if (found == nullptr) {
        // The id is part of the key, so each missing source gets its own warning.
        if (first_time(notes, "custom " + source.id)) {
          tavmir_log::warn(kCustomTarget, "Source '{}' not found when calculating custom layout", source.id);
        }
        continue;
      }
      const Rect rect{static_cast<float>(source.x) * k, static_cast<float>(source.y) * k,
                      static_cast<float>(source.width) * k, static_cast<float>(source.height) * k};
      out.push_back({found->id, rect, cover_crop(found->width, found->height, rect.width, rect.height),
                     static_cast<float>(source.border_radius) * k, source.hide_on_cursor_overlap});
    }
  }
  return out;
}

// Without a layout or a kind it returns early and leaves the layers as they came in.
void calculate_layout(const TransformContext& ctx, FrameState& state) {
  const LayoutSegment* segment = layout_at(ctx.timeline, state.time);
  // Stretches without a layout (before the first picture, a scene without clips) are said
  // once, at their first frame.
  if (segment == nullptr) {
    if (first_time(ctx.notes, "no layout")) tavmir_log::warn(kLayoutTarget, "Unable to find layout at time {}", state.time);
    return;
  }
  if (!segment->kind) {
    if (first_time(ctx.notes, "no layout kind")) {
      tavmir_log::warn(kLayoutTarget, "Unable to find layout kind at time {}", state.time);
    }
    return;
  }
  std::vector<LayoutSource> sources;
  sources.reserve(state.layers.size());
  // Reads `source_rect` as the whole picture to be laid out, and the loop below narrows it to the
  // crop. A second run on the same state would therefore crop the crop.
  for (const auto& layer : state.layers) sources.push_back({layer.id, layer.source_rect.width, layer.source_rect.height});
  const auto placements = compute_placements(*segment->kind, sources, static_cast<float>(ctx.surface_width),
                                             static_cast<float>(ctx.surface_height), static_cast<float>(ctx.width),
                                             ctx.notes);
  for (const LayoutPlacement& placement : placements) {
    RenderLayerState* layer = nullptr;
    for (auto& candidate : state.layers) {
      if (candidate.id == placement.id) {
        layer = &candidate;
        break;
      }
    }
    if (layer == nullptr) {
      tavmir_log::warn(kLayoutTarget, "Layer not found for calculated layout: {}", placement.id);
      continue;
    }
    // The crop counts from the corner of the old `source_rect`, so that offset is kept: a picture
    // starting at x = 100 with a crop at 420 is read from 520.
    const Rect source{layer->source_rect.x + placement.crop.x, layer->source_rect.y + placement.crop.y,
                      placement.crop.width, placement.crop.height};
    layer->source_rect = source;
    // These are starting values for a layer without a past; for the others `step` goes on from the
    // previous frame and takes the rectangles below as its targets.
    layer->crop_x = AnimatedValue::at_rest(source.x);
    layer->crop_y = AnimatedValue::at_rest(source.y);
    layer->crop_width = AnimatedValue::at_rest(source.width);
    layer->crop_height = AnimatedValue::at_rest(source.height);
    layer->x = AnimatedValue::at_rest(placement.rect.x);
    layer->y = AnimatedValue::at_rest(placement.rect.y);
    layer->width = AnimatedValue::at_rest(placement.rect.width);
    layer->height = AnimatedValue::at_rest(placement.rect.height);
    layer->radius = AnimatedValue::at_rest(placement.radius);
    layer->layout_rect = placement.rect;
    // Starts out equal to the layout, so `animate_layers` can aim at `zoomed_rect` for every
    // layer, zoomed or not. Running this after `apply_zoom` would wipe out the zoom.
    layer->zoomed_rect = placement.rect;
    layer->layout_radius = placement.radius;
    layer->zoomed_radius = placement.radius;
    layer->hide_on_cursor_overlap = placement.hide_on_cursor_overlap;
  }
}

}  // namespace tavmir_render::video::pipeline::transformers
