// Layouts and screen zooms: one new segment laid over a range, cutting away what lay there
// on its layer, or the settings of selected segments changed in place.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/reducers/editing/support.hpp"
#include "tavmir_interval_utils/range_overlap.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_store::store::project::editing {

using tavmir_interval_utils::RangeOverlap;
using tavmir_interval_utils::saturating_add;
using tavmir_interval_utils::saturating_sub;
using tavmir_interval_utils::seconds_to_ticks;

// Edits the layout and screen zoom segments that lie over the scenes' timelines. Range commands go
// through update_layer_for_range, which first cuts the layer's old segments out of the range and
// then, if a kind is given, lays one new segment in the scene where the range starts. Selection
// commands go through update_selected, which copies the chosen segments, lets a callback change
// their kind and keeps their position. Segments store seconds relative to their scene, while
// ranges are compared in absolute ticks, so the range path converts on the way in and back again
// on the way out.
enum class OverlayLayer { Layout, ScreenZoom };

// A segment of another kind, such as a video clip, is on neither layer, so edits made here pass it
// by.
bool on_layer(const SceneTimelineSegment& segment, OverlayLayer layer) {
  return layer == OverlayLayer::Layout ? std::holds_alternative<SceneTimelineSegmentKind::Layout>(segment.kind.value)
                                       : std::holds_alternative<SceneTimelineSegmentKind::ScreenZoom>(segment.kind.value);
}

// Clears [range) of the layer in every scene it reaches and lays `kind` over it (none: clear
// only).
void update_layer_for_range(Ctx& ctx, OverlayLayer layer, const TimelineRange& range,
                            std::optional<SceneTimelineSegmentKind> kind, bool select) {
  const Project& project = ctx.state();
  // The range and the segments' own spans need the scenes' spans alone; only the layout
  // items under an instant need the layers.
  const auto timeline = resolved::resolve_spans(project);
  // Both ends are absolute ticks on the whole project's timeline, not offsets within a scene.
  auto [s, e] = ordered_range(timeline, range);

  if (s == e) {
    // An instant stands for the whole layer item under it; the first one wins at a boundary.
    std::optional<std::pair<Ticks, Ticks>> item;
    // Layout items come from the full resolve; the zoom items are already part of the spans
    // resolved above, so the extra work is left out for them.
    if (layer == OverlayLayer::Layout) {
      const auto layers = resolved::resolve(project);
      for (const auto& layout : layers.layouts) {
        // Both ends count as inside. With items 0-10 and 10-20, the instant 10 matches both, and
        // the break keeps the one that comes first.
        if (layout.absolute_start_time <= s && s <= layout.absolute_end_time) {
          item.emplace(layout.absolute_start_time, layout.absolute_end_time);
          break;
        }
      }
    } else {
      for (const auto& zoom : timeline.screen_zooms) {
        if (zoom.absolute_start_time <= s && s <= zoom.absolute_end_time) {
          item.emplace(zoom.absolute_start_time, zoom.absolute_end_time);
          break;
        }
      }
    }
    // Without an item under the instant there is no range to work on, so nothing is cut and
    // nothing is laid.
    if (!item) {
      tavmir_log::error(kTarget, "No segment found at time: {}", tavmir_interval_utils::format_ticks_detailed(s));
      return;
    }
    // From here on the instant is handled like a range that spans the item.
    std::tie(s, e) = *item;
  }

  // Each segment of the layer against the range, by its own span.
  std::unordered_map<const Scene*, Ticks> starts;
  // Keyed by the address of the scene, which works because the resolved scenes point at the scenes
  // of this same project. Copying the project or a scene in between would break the lookup.
  starts.reserve(timeline.scenes.size());
  for (const resolved::ResolvedScene& resolved : timeline.scenes) starts.emplace(resolved.scene, resolved.start);
  for (const auto& [scene_id, scene] : project.scenes) {
    const auto found = starts.find(&scene);
    const Ticks scene_start = found == starts.end() ? 0 : found->second;
    auto patch = timeline_builder(ctx, scene);
    for (const auto& [id, segment] : scene.timeline.segments) {
      if (!on_layer(segment, layer)) continue;
      // A segment's start is relative to its scene, so the scene's start is added to make it
      // comparable with the range. The saturating sums stop at the limits of Ticks instead of
      // overflowing.
      const Ticks start = saturating_add(scene_start, seconds_to_ticks(segment.start));
      const Ticks end = saturating_add(start, seconds_to_ticks(segment.duration));
      const auto overlap = tavmir_interval_utils::check_overlap_range(start, end, s, e);
      if (!overlap) continue;
      if (std::holds_alternative<RangeOverlap::Whole>(overlap->value)) {
        patch.remove_segment(id);
      } else if (const auto* middle = std::get_if<RangeOverlap::Middle>(&overlap->value)) {
        // The range lies inside the segment, leaving a piece on each side. Take a segment from 2
        // to 12 s and a range from 5 to 7 s in a scene that starts at 0: before is 3 and after is
        // 5, so the left piece runs from 2 to 5 and the right one starts at 2 + 10 - 5 = 7 and
        // runs to 12.
        SceneTimelineSegment left = segment;
        left.duration = ticks_to_seconds(middle->before);
        SceneTimelineSegment right = segment;
        // The left piece keeps the old id, and with it whatever names the segment; the right piece
        // needs its own, or the two would collide in the map.
        right.id = ctx.new_id();
        right.start = segment.start + segment.duration - ticks_to_seconds(middle->after);
        right.duration = ticks_to_seconds(middle->after);
        patch.insert_segment(id, std::move(left));
        // Copied out first, because moving `right` in the same call could empty its id before the
        // key is read.
        std::string right_id = right.id;
        patch.insert_segment(std::move(right_id), std::move(right));
      } else if (const auto* covered_end = std::get_if<RangeOverlap::End>(&overlap->value)) {
        SceneTimelineSegment shorter = segment;
        // The range covers the tail, so the start stays. For a segment from 2 to 12 s and a range
        // from 9 to 20 s, 3 s are covered and 7 s remain, ending at 9.
        shorter.duration -= ticks_to_seconds(covered_end->covered);
        patch.insert_segment(id, std::move(shorter));
      } else {
        // The range covers the head, so the start moves forward by as much as the duration shrinks
        // and the end stays put. For a segment from 2 to 12 s and a range from 0 to 4 s, 2 s are
        // covered, which leaves 4 to 12.
        const Ticks covered = std::get<RangeOverlap::Start>(overlap->value).covered;
        SceneTimelineSegment shorter = segment;
        shorter.start += ticks_to_seconds(covered);
        shorter.duration -= ticks_to_seconds(covered);
        patch.insert_segment(id, std::move(shorter));
      }
    }
    push_if_changed(ctx, patch);
  }
  // A caller that gives no kind wants the range cleared, which the loop above has done.
  if (!kind) return;

  const resolved::ResolvedScene* home = nullptr;
  for (const resolved::ResolvedScene& scene : timeline.scenes) {
    // The end is exclusive here: with scenes 0-10 and 10-20, a range that starts at 10 belongs to
    // the second scene.
    if (scene.start <= s && s < scene.end) {
      home = &scene;
      break;
    }
  }
  if (home == nullptr) {
    tavmir_log::error(kTarget, "No scene found in position to update segment: {}",
                      tavmir_interval_utils::format_ticks_detailed(s));
    return;
  }
  SceneTimelineSegment segment{};
  segment.id = ctx.new_id();
  // Back to seconds within the scene: for a range from 12 to 15 s in a scene that starts at 10 s,
  // the start is 2 and the duration 3. The duration is not cut at the scene's end, so a range that
  // reaches into the next scene still gives one segment, kept where it starts.
  segment.start = ticks_to_seconds(saturating_sub(s, home->start));
  segment.duration = ticks_to_seconds(saturating_sub(e, s));
  segment.kind = std::move(*kind);
  segment.edited = true;
  segment.group = std::nullopt;
  segment.order = 0;
  segment.created_at = now_seconds(ctx);
  // Kept aside because the segment is moved into the patch while the selection below still needs
  // its id.
  const std::string id = segment.id;
  // A builder of its own, pushed after the cuts, so the new segment arrives once its place has
  // been cleared.
  auto insertion = timeline_builder(ctx, *home->scene);
  insertion.insert_segment(id, std::move(segment));
  ctx.push(insertion);
  if (select) {
    auto patch = ctx.builder();
    // The selection belongs to the project, hence the separate patch. The new segment becomes the
    // whole selection rather than joining the old one.
    patch.set_timeline_selection({TimelineSelection{home->scene->id, id}});
    ctx.push(patch);
  }
}

// Every selected segment of the layer, changed by `change`, in one patch per scene that holds
// one.
template <class Change>
void update_selected(Ctx& ctx, const std::vector<TimelineSelection>& selection, OverlayLayer layer, Change change) {
  // Naming a segment twice has no further effect, and an entry for a segment that does not exist
  // matches nothing in the loop. The views point into the selection, which outlives the set.
  std::set<std::pair<std::string_view, std::string_view>> named;
  for (const TimelineSelection& entry : selection) named.emplace(entry.scene_id, entry.segment_id);
  for (const auto& [scene_id, scene] : ctx.state().scenes) {
    auto patch = timeline_builder(ctx, scene);
    for (const auto& [id, segment] : scene.timeline.segments) {
      if (!on_layer(segment, layer) || !named.contains({scene_id, id})) continue;
      // The whole segment is copied and put back under its own id; the callback receives nothing
      // but the kind, so start, duration and order cannot change here.
      SceneTimelineSegment changed = segment;
      change(changed.kind);
      patch.insert_segment(id, std::move(changed));
    }
    push_if_changed(ctx, patch);
  }
}

void update_layouts_for_selection(Ctx& ctx, const CommandKind::ProjectTimelineLayoutUpdateForSelection& command) {
  const LayoutUpdate& update = command.layout;
  update_selected(ctx, command.selection, OverlayLayer::Layout, [&update](SceneTimelineSegmentKind& kind) {
    auto& layout = std::get<SceneTimelineSegmentKind::Layout>(kind.value);
    // A reset wins over a layout kind sent with it. When neither is present, the segment keeps the
    // kind it has.
    if (update.reset_layout_kind.value_or(false)) {
      layout.layout_kind.reset();
    } else if (update.layout_kind) {
      layout.layout_kind = update.layout_kind;
    }
  });
}

void update_zooms_for_selection(Ctx& ctx, const CommandKind::ProjectTimelineScreenZoomUpdateForSelection& command) {
  const ScreenZoomUpdate& update = command.screen_zoom;
  // The flags are read once; a missing one counts as no reset.
  const bool reset_factor = update.reset_zoom_factor.value_or(false);
  const bool reset_focus = update.reset_focus_point.value_or(false);
  update_selected(ctx, command.selection, OverlayLayer::ScreenZoom, [&](SceneTimelineSegmentKind& kind) {
    auto& zoom = std::get<SceneTimelineSegmentKind::ScreenZoom>(kind.value).screen_zoom;
    // A segment without zoom settings has nothing to merge with, so it gets new ones from the
    // update, where a field being reset stays empty.
    if (!zoom) {
      zoom = ScreenZoom{reset_factor ? std::nullopt : update.zoom_factor,
                        reset_focus ? std::nullopt : update.focus_point};
      return;
    }
    // The two fields are merged separately. An update that resets the focus point and sends no
    // factor turns a zoom of factor 2 with a focus point into one of factor 2 without it.
    if (reset_factor) {
      zoom->zoom_factor.reset();
    } else if (update.zoom_factor) {
      zoom->zoom_factor = update.zoom_factor;
    }
    if (reset_focus) {
      zoom->focus_point.reset();
    } else if (update.focus_point) {
      zoom->focus_point = update.focus_point;
    }
  });
}

// True means that the command belongs to this group, even if its arm ended without a patch;
// reduce_editing then asks no further group.
bool reduce_layouts(Ctx& ctx) {
  if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineLayoutUpdateForRange>()) {
    std::optional<SceneTimelineSegmentKind> kind;
    // Without a layout the kind stays empty, which turns the command into clearing the range.
    if (c->layout) kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{c->layout}};
    update_layer_for_range(ctx, OverlayLayer::Layout, c->range, std::move(kind), c->select_segment.value_or(true));
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineScreenZoomCreateForRange>()) {
    // Unlike the layout arm, this one passes a kind in every case, so a segment is laid wherever a
    // home scene is found, and it is selected.
    update_layer_for_range(ctx, OverlayLayer::ScreenZoom, c->range,
                           SceneTimelineSegmentKind{SceneTimelineSegmentKind::ScreenZoom{c->screen_zoom}}, true);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineLayoutUpdateForSelection>()) {
    update_layouts_for_selection(ctx, *c);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineScreenZoomUpdateForSelection>()) {
    update_zooms_for_selection(ctx, *c);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavmir_store::store::project::editing
