/*
 * Builds the frame's layer list from the layout segment that covers the frame time, with the
 * bottom layer first. load_layers starts one guarded task per named id and appends the results in
 * layout order. preserve_missing_layers then fills gaps from the previous frame, and
 * load_exiting_layers puts what is still absent underneath with a target opacity of 0. That order
 * matters: run the other way round, a named layer that failed to load would be taken for a leaving
 * one, fade out, and then count as present.
 */
#include "video/pipeline/transformers/load.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "video/pipeline/source/manager.hpp"

namespace tavmir_render::video::pipeline::transformers {

namespace load_detail {

constexpr const char* kLoadTarget = "tavmir_render::video::pipeline::transformers::load::load_layers";
constexpr const char* kPreserveTarget =
    "tavmir_render::video::pipeline::transformers::load::preserve_missing_layers";
// The timeline queries' target, whose line for a missing layer the loading says itself.
constexpr const char* kLayerTarget = "tavmir_render::cursor";
// Measured from the time a layer was last loaded. An age of exactly 0.5 s still counts for a
// preserved layer but not for an exiting one.
constexpr double kKeepSeconds = 0.5;

// The loaded layer, nothing, or the failure that fails the frame.
struct Loaded {
  // Both members empty means the layer is left out of this frame without failing it.
  std::optional<RenderLayerState> layer;
  std::exception_ptr error;
};

std::optional<Point> point(const std::optional<tavmir_cursor_analyzer::CursorPoint>& p) {
  if (!p) return std::nullopt;
  return Point{p->x, p->y};
}

// An unknown layer and a layer without a kind give the same result, kNoContentKind.
std::uint8_t content_kind_of(const RenderTimeline& timeline, const std::string& id) {
  const VideoLayer* layer = cursor::find_layer(timeline.video, id);
  if (layer == nullptr || !layer->content_kind) return kNoContentKind;
  return static_cast<std::uint8_t>(*layer->content_kind);
}

// Whether to say it now: the first time since the timeline changed, or always without notes.
bool first_time(const TransformContext& ctx, std::string_view key) {
  return ctx.notes == nullptr || ctx.notes->first(key);
}

tavmir_async::Task<std::optional<RenderLayerState>> load_layer(const TransformContext& ctx, double t,
                                                               const std::string& id) {
  // A layout that names a layer without a clip here (a camera layout where no camera clip
  // lies) is what the timeline holds: said once, not at every frame.
  const VideoSegment* clip = nullptr;
  if (cursor::find_layer(ctx.timeline.video, id) == nullptr) {
    if (first_time(ctx, "layer " + id)) tavmir_log::warn(kLayerTarget, "Layer {} not found", id);
  } else {
    // Stays null when the layer exists but has no clip at t. An unknown layer also reaches the
    // check below, so it can log both warnings, each under its own key.
    clip = cursor::clip_at(ctx.timeline.video, id, t);
  }
  if (clip == nullptr) {
    if (first_time(ctx, "clip " + id)) tavmir_log::warn(kLoadTarget, "Unable to find clip at time {} for layer {}", t, id);
    co_return std::nullopt;
  }
  // Timeline time to media time: at t = 12, a clip that starts at 10 with a media start of 3 gives
  // m = 5.
  const double m = t - clip->segment_start_time + clip->media_start_time;
  // Outside the try below on purpose: an exception here reaches guarded_load and fails the frame,
  // while a std::exception from frame_at only drops this layer.
  const std::shared_ptr<const SourceEntry> entry = co_await ctx.sources.source_for(clip->kind);

  std::optional<CursorInfo> cursor;
  if (entry->cursor) cursor = cursor_info_at(*entry->cursor, m);

  source::VideoSamplePtr sample;
  try {
    sample = co_await entry->source->frame_at(m);
  } catch (const std::exception&) {
    tavmir_log::warn(kLoadTarget, "Failed to get sample at time {} for clip {}. Error: {:#}", m,
                     tavmir_serde::debug_string(*clip), tavmir::Error::from_current());
  }
  if (!sample) co_return std::nullopt;

  RenderLayerState layer;
  layer.id = id;
  // The layer state is built anew for each frame, so the zoom memory has to be copied from the
  // previous one or it would be lost.
  const RenderLayerState* before = ctx.previous ? find_layer_state(ctx.previous->layers, id) : nullptr;
  if (before != nullptr) {
    layer.zoom_active = before->zoom_active;
    layer.zoom_time = before->zoom_time;
  }
  // A layer that enters while frames run fades in; after a seek everything starts shown.
  layer.opacity = AnimatedValue::at_rest(ctx.previous == nullptr || before != nullptr ? 1.0f : 0.0f);
  // Must come before the sample is moved into the layer, which leaves the local pointer null.
  layer.source_rect = Rect{0, 0, static_cast<float>(sample->width()), static_cast<float>(sample->height())};
  layer.sample = std::move(sample);
  // Timeline time, not media time: the age checks in the preserve and exit steps subtract it from
  // the frame time.
  layer.time = t;
  layer.cursor = cursor;
  layer.requires_synthetic_cursor = entry->requires_synthetic_cursor;
  layer.content_kind = content_kind_of(ctx.timeline, id);
  co_return layer;
}

// Turns an exception into a value, so one failing layer does not interrupt the joining of the
// others.
tavmir_async::Task<Loaded> guarded_load(const TransformContext& ctx, double t, const std::string& id) {
  Loaded out;
  try {
    out.layer = co_await load_layer(ctx, t, id);
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// The layout's ids at t, or none after its warning (once per timeline for every step: a
// stretch without a layout lasts many frames).
std::optional<std::vector<std::string>> named_ids(const TransformContext& ctx, double t, const char* target) {
  const LayoutSegment* segment = layout_at(ctx.timeline, t);
  if (segment == nullptr) {
    if (first_time(ctx, "no layout")) tavmir_log::warn(target, "Unable to find layout at time {}", t);
    return std::nullopt;
  }
  if (!segment->kind) {
    if (first_time(ctx, "no layout kind")) {
      tavmir_log::warn(target, "Unable to find layout kind at time {}", t);
    }
    return std::nullopt;
  }
  return layout_layer_ids(*segment->kind);
}

}  // namespace load_detail

using namespace load_detail;

const LayoutSegment* layout_at(const RenderTimeline& timeline, double t) {
  for (const LayoutSegment& segment : timeline.layout) {
    if (segment.segment_start_time <= t && t < segment.segment_end_time) return &segment;
  }
  return nullptr;
}

std::vector<std::string> layout_layer_ids(const RenderLayoutKind& kind) {
  std::vector<std::string> ids;
  auto add = [&ids](const std::optional<std::string>& id) {
    if (id) ids.push_back(*id);
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, RenderLayoutKind::Custom>) {
          for (const auto& source : k.sources) ids.push_back(source.id);
        } else if constexpr (std::is_same_v<K, RenderLayoutKind::CameraFullscreen> ||
                             std::is_same_v<K, RenderLayoutKind::ScreenFullscreen>) {
          add(k.layer);
        } else if constexpr (std::is_same_v<K, RenderLayoutKind::CornerOverlay>) {
          // The main layer goes first, so the overlay lies above it.
          add(k.main_layer);
          add(k.overlay_layer);
        } else {
          // Takes every remaining kind, so a new kind without main_layer and side_layer fails to
          // compile here.
          add(k.main_layer);
          add(k.side_layer);
        }
      },
      kind.value);
  return ids;
}

CursorInfo cursor_info_at(const tavmir_cursor_analyzer::CursorAnalysis& analysis, double m) {
  return CursorInfo{point(analysis.focus_at(m + 0.6)), point(analysis.position_at(m + 0.06)),
                    analysis.is_pressed_at(m), analysis.cursor_at(m)};
}

tavmir_async::Task<void> load_layers(const TransformContext& ctx, FrameState& state) {
  const double t = state.time;
  const auto ids = named_ids(ctx, t, kLoadTarget);
  if (!ids) co_return;
  // Every layer loads at once; the frame waits for the slowest source, not for the sum.
  std::vector<tavmir_async::JoinHandle<Loaded>> loads;
  loads.reserve(ids->size());
  // The tasks hold references to ctx and to the strings in ids, so neither may change or go away
  // before all of them are joined.
  for (const std::string& id : *ids) loads.push_back(tavmir_async::spawn(guarded_load(ctx, t, id)));
  std::vector<Loaded> results;
  results.reserve(loads.size());
  for (auto& load : loads) {
    Loaded result = co_await load.join();
    results.push_back(std::move(result));
  }
  // Checked only after every join, and before state.layers is touched. With several failures, the
  // first in layout order is the one thrown.
  for (Loaded& result : results) {
    if (result.error) std::rethrow_exception(result.error);
  }
  for (Loaded& result : results) {
    if (result.layer) state.layers.push_back(std::move(*result.layer));
  }
}

void preserve_missing_layers(const TransformContext& ctx, FrameState& state) {
  if (ctx.previous == nullptr) return;
  const double t = state.time;
  const auto ids = named_ids(ctx, t, kPreserveTarget);
  if (!ids) return;
  for (std::size_t k = 0; k < ids->size(); ++k) {
    const std::string& id = (*ids)[k];
    if (find_layer_state(state.layers, id) != nullptr) continue;
    const RenderLayerState* before = find_layer_state(ctx.previous->layers, id);
    // The copy keeps its old load time, so its age grows over successive frames: loaded at 1.5, it
    // is kept at 2.0 and dropped at 2.0001.
    if (before == nullptr || t - before->time > kKeepSeconds) continue;
    auto at = state.layers.end();
    // The layer named next serves as the anchor: with A, B, C named and only B missing, B goes in
    // just before C. Without an anchor the layer goes to the end.
    if (k + 1 < ids->size()) {
      for (auto it = state.layers.begin(); it != state.layers.end(); ++it) {
        if (it->id == (*ids)[k + 1]) {
          at = it;
          break;
        }
      }
    }
    state.layers.insert(at, *before);
  }
}

void load_exiting_layers(const TransformContext& ctx, FrameState& state) {
  if (ctx.previous == nullptr) return;
  const double t = state.time;
  for (const RenderLayerState& before : ctx.previous->layers) {
    if (find_layer_state(state.layers, before.id) != nullptr) continue;
    // The first condition rejects layers loaded after the frame time. At t = 2.0, a load time of
    // 1.6 is kept, while 1.5 and 2.5 are not.
    if (!(before.time <= t && t - before.time < kKeepSeconds)) continue;
    // At the front, under every other layer: their order ends up reversed.
    RenderLayerState copy = before;
    // Only the target changes. The current opacity is copied as it was, so the fade starts from
    // what was last shown.
    copy.target_opacity = 0;
    state.layers.insert(state.layers.begin(), std::move(copy));
  }
}

}  // namespace tavmir_render::video::pipeline::transformers
