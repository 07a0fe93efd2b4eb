/*
 * Works out segment edits while the input map stays as it was: the segments are visited in id
 * order, and those that the time or range hits get a record of what becomes of them. A split emits
 * its changes directly, while cutting and extending first collect operations. When other segments
 * have to move, the edits are applied to a copy of the map, offsets per id are taken from that
 * copy and handed on to group mates, and finish_shifts merges them into the edits. This order
 * matters because new pieces exist only in the copy, while untouched segments are moved from their
 * input state.
 */
#include "tavmir_timeline_ops/operations.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "tavmir_interval_utils/mask.hpp"
#include "tavmir_interval_utils/range_overlap.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_timeline_ops {

namespace {

using tavmir_interval_utils::RangeOverlap;
using tavmir_interval_utils::saturating_add;
using tavmir_interval_utils::saturating_sub;
using tavmir_interval_utils::TickRange;

using IdSet = std::set<std::string_view, std::less<>>;
using Shifts = std::map<std::string, Ticks, std::less<>>;
using Groups = std::map<std::string, std::vector<const SegmentState*>, std::less<>>;
using ByTrack = std::map<std::uint32_t, std::vector<const SegmentState*>>;

// The set holds views, not copies, so `ids` must outlive it.
IdSet id_set(const std::vector<std::string>& ids) { return IdSet(ids.begin(), ids.end()); }

// The end is exclusive: a segment at 0 lasting 10 does not hold time 10.
Ticks end_of(const SegmentState& s) { return saturating_add(s.start, s.duration); }

// Stores pointers into the input map, so group members are later read at their places before the
// edit. Without a group callback nothing is recorded, and propagate_through_groups returns at
// once.
void note_group(Groups& groups, const SegmentState& segment, const SegmentFacts& facts) {
  if (!facts.group) return;
  if (const std::string* group = facts.group(segment)) groups[*group].push_back(&segment);
}

// The lists point into `segments`, which must outlive them, and start out in id order. Segments
// without a track share the list of track 0.
ByTrack by_track(const SegmentStateMap& segments) {
  ByTrack tracks;
  for (const auto& [id, segment] : segments) tracks[segment.track].push_back(&segment);
  return tracks;
}

// The segments of a track by start, earliest first; equal starts keep map order.
void sort_by_start(std::vector<const SegmentState*>& segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const SegmentState* a, const SegmentState* b) { return a->start < b->start; });
}

// One pass: each shifted segment's group mates that have no shift yet take its offset, if
// `may_move` allows. Members are read as they were before the operation.
template <class MayMove>
void propagate_through_groups(Shifts& shifts, const SegmentStateMap& changed, const Groups& groups,
                              const SegmentFacts& facts, MayMove may_move) {
  if (groups.empty() || !facts.group) return;
  // Iterating over a copy keeps this to one pass: a mate that gains an offset here does not hand
  // it on. If two shifted segments share a group, the one with the lower id is served first and
  // its offset is what the remaining mates take.
  const Shifts snapshot = shifts;
  for (const auto& [id, offset] : snapshot) {
    // The lookup goes to the edited map because a shifted id may belong to a piece the cut
    // created, which the input lacks. Such a piece still carries its original's record, from which
    // its group is read.
    const auto found = changed.find(id);
    if (found == changed.end()) continue;
    const std::string* group = facts.group(found->second);
    if (group == nullptr) continue;
    const auto members = groups.find(*group);
    if (members == groups.end()) continue;
    for (const SegmentState* member : members->second) {
      // A segment that already has an offset from its own track keeps it, even if that offset is
      // 0, so nothing is shifted twice.
      if (shifts.contains(member->id) || !may_move(*member, offset)) continue;
      shifts.emplace(member->id, offset);
    }
  }
}

// Adds its shift to every inserted or updated segment (which then leaves `shifts`) and
// appends an update for every other shifted segment of the input.
void finish_shifts(std::vector<SegmentOperation>& edits, Shifts& shifts, const SegmentStateMap& segments,
                   std::string_view log_target, std::string_view operation) {
  for (SegmentOperation& edit : edits) {
    SegmentState* state = nullptr;
    if (auto* insert = std::get_if<SegmentOperation::Insert>(&edit.value)) state = &insert->state;
    if (auto* update = std::get_if<SegmentOperation::Update>(&edit.value)) state = &update->after;
    // Removals have no state to move.
    if (state == nullptr) continue;
    if (const auto found = shifts.find(state->id); found != shifts.end()) {
      state->start = saturating_add(state->start, found->second);
      // Erasing keeps the loop below from adding a second update, built from the input state,
      // which would come last and undo the edit.
      shifts.erase(found);
    }
  }
  // What is left was not edited, so its input state plus the offset is its full new state.
  for (const auto& [id, offset] : shifts) {
    const auto found = segments.find(id);
    if (found == segments.end()) {
      tavmir_log::error(log_target, "Segment not found: {} in {}", id, operation);
      continue;
    }
    SegmentState moved = found->second;
    moved.start = saturating_add(moved.start, offset);
    edits.push_back({SegmentOperation::Update{found->second, std::move(moved)}});
  }
}

std::vector<SegmentChange> changes_of(const std::vector<SegmentOperation>& edits) { return segment_changes(edits); }

// How much of a mask lies before `time`.
Ticks closed_before(const std::vector<TickRange>& closed, Ticks time) {
  Ticks total = 0;
  for (const TickRange& range : closed) {
    // Stopping here relies on the ranges being in ascending order. With the single range [4, 6),
    // time 5 has 1 before it and time 12 has 2.
    if (range.start >= time) break;
    total = saturating_add(total, saturating_sub(std::min(range.end, time), range.start));
  }
  return total;
}

}  // namespace

// Only the id differs: the copy keeps the record pointer, so questions about its group or kind get
// the same answer as for the original.
SegmentState with_new_id(const SegmentState& segment, const NewId& new_id) {
  SegmentState copy = segment;
  copy.id = new_id();
  return copy;
}

std::vector<SegmentChange> split(const std::vector<std::string>& selection, const SegmentStateMap& segments,
                                 Ticks time, const NewId& new_id) {
  const IdSet selected = id_set(selection);
  std::vector<SegmentChange> changes;
  for (const auto& [id, segment] : segments) {
    // Both comparisons are strict, so neither part can end up with zero length.
    if (!(segment.start < time && time < end_of(segment))) continue;
    if (!selected.empty() && !selected.contains(id)) continue;
    // A clip at 0 lasting 10 with clip start 2, split at 3, becomes 0+3 with clip start 2 and 3+7
    // with clip start 5.
    const Ticks offset = saturating_sub(time, segment.start);
    SegmentState first = segment;
    first.duration = offset;
    SegmentState second = with_new_id(segment, new_id);
    second.start = time;
    second.duration = saturating_sub(segment.duration, offset);
    if (second.clip_start) second.clip_start = saturating_add(*second.clip_start, offset);
    changes.push_back({SegmentChange::Update{std::move(first)}});
    changes.push_back({SegmentChange::Insert{std::move(second)}});
  }
  return changes;
}

std::vector<SegmentChange> cut_range(const std::vector<std::string>& selection, const SegmentStateMap& segments,
                                     Ticks start, Ticks end, bool collapse, const SegmentFacts& facts,
                                     const NewId& new_id) {
  const Ticks a = std::max<Ticks>(start, 0);
  const Ticks b = end;
  // Tested after the clamp, so a range wholly below 0 also ends here. A zero-length range goes on
  // and can still split a clip.
  if (b < a) return {};
  const IdSet selected = id_set(selection);

  // The tracks that close up when collapsing. With an empty selection these include tracks that
  // have nothing in the range, so a segment at 20 moves to 18 when [4, 6) is cut.
  std::set<std::uint32_t> tracks;
  if (selected.empty()) {
    for (const auto& [id, segment] : segments) tracks.insert(segment.track);
  } else {
    for (const std::string_view id : selected) {
      if (const auto found = segments.find(id); found != segments.end()) tracks.insert(found->second.track);
    }
    if (tracks.empty()) return {};
  }

  Groups groups;
  std::vector<SegmentOperation> edits;
  IdSet removed;
  // The time each track loses to the cut, by track.
  std::map<std::uint32_t, std::vector<TickRange>> cut_parts;
  for (const auto& [id, segment] : segments) {
    // Recorded ahead of the selection test, because mates that are not selected can still have to
    // move.
    note_group(groups, segment, facts);
    if (!selected.empty() && !selected.contains(id)) continue;
    const Ticks s = segment.start;
    const Ticks e = end_of(segment);
    // The kind names the portion of the segment that the range takes: all of it, its end or its
    // start. In the remaining case the range lies within the segment.
    const auto overlap = tavmir_interval_utils::check_overlap_range(s, e, a, b);
    if (!overlap) continue;
    std::vector<TickRange>& lost = cut_parts[segment.track];
    if (std::holds_alternative<RangeOverlap::Whole>(overlap->value)) {
      edits.push_back({SegmentOperation::Remove{segment}});
      removed.insert(id);
      lost.push_back({s, e});
    } else if (std::holds_alternative<RangeOverlap::End>(overlap->value)) {
      SegmentState after = segment;
      after.duration = saturating_sub(a, s);
      edits.push_back({SegmentOperation::Update{segment, std::move(after)}});
      lost.push_back({a, e});
    } else if (std::holds_alternative<RangeOverlap::Start>(overlap->value)) {
      lost.push_back({s, b});
      SegmentState after = segment;
      // A clip at 5 lasting 3, cut over [4, 6), loses its first 1: it now starts at 6, lasts 2 and
      // reads its media from 1 further on.
      after.start = b;
      after.duration = saturating_sub(e, b);
      if (after.clip_start) after.clip_start = saturating_add(*after.clip_start, saturating_sub(b, s));
      edits.push_back({SegmentOperation::Update{segment, std::move(after)}});
    } else if (collapse && facts.is_overlay && facts.is_overlay(segment)) {
      lost.push_back({a, b});
      // A layout or zoom over the cut just gets shorter: it closes over the gap.
      SegmentState after = segment;
      after.duration = saturating_sub(segment.duration, saturating_sub(b, a));
      edits.push_back({SegmentOperation::Update{segment, std::move(after)}});
    } else {
      lost.push_back({a, b});
      SegmentState first = segment;
      first.duration = saturating_sub(a, s);
      // A clip at 0 lasting 10, cut over [4, 6), leaves 0+4 and a second part 6+4 whose clip start
      // is 6 further on. The second part is placed at the range's end even when collapsing; the
      // shift pass below then brings it to 4.
      SegmentState second = with_new_id(segment, new_id);
      second.start = b;
      second.duration = saturating_sub(e, b);
      if (second.clip_start) second.clip_start = saturating_add(*second.clip_start, saturating_sub(b, s));
      edits.push_back({SegmentOperation::Update{segment, std::move(first)}});
      edits.push_back({SegmentOperation::Insert{std::move(second)}});
    }
  }
  if (!collapse) return changes_of(edits);

  // What closes up on each track: the time cut from its segments and the empty stretches of
  // the range on it. A segment moves left by as much of it as lies before its start, so a
  // kept segment inside the range (one not selected) only loses the gaps before it and never
  // lands before the range.
  const ByTrack input_tracks = by_track(segments);
  std::map<std::uint32_t, std::vector<TickRange>> closed;
  for (const auto& [track, lost] : cut_parts) tracks.insert(track);
  for (const std::uint32_t track : tracks) {
    // A track on which nothing was cut gets an empty list here, so only its gaps count.
    std::vector<TickRange> parts = cut_parts[track];
    std::vector<TickRange> spans;
    if (const auto found = input_tracks.find(track); found != input_tracks.end()) {
      for (const SegmentState* segment : found->second) spans.push_back({segment->start, end_of(*segment)});
    }
    for (const TickRange& gap : tavmir_interval_utils::mask_gaps_in_range(tavmir_interval_utils::mask(spans), a, b)) {
      parts.push_back(gap);
    }
    // Masking makes common time count once: removing 0 to 4 and 2 to 6 closes 6, not 8, so a
    // segment at 6 lands at 0.
    closed.emplace(track, tavmir_interval_utils::mask(parts));
  }

  const std::vector<SegmentChange> changes = changes_of(edits);
  // The pointers in `changed_tracks` refer to this map, so it has to stay alive and unmodified
  // until the shifts are done.
  const SegmentStateMap changed = apply_segment_changes(segments, changes);
  ByTrack changed_tracks = by_track(changed);
  Shifts shifts;
  for (auto& [track, list] : changed_tracks) {
    const auto found = closed.find(track);
    if (found == closed.end()) continue;
    sort_by_start(list);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      // The walk runs from the latest start backwards, so all segments still ahead start before
      // the range too and stay.
      if ((*it)->start < a) break;
      shifts.insert_or_assign((*it)->id, -closed_before(found->second, (*it)->start));
    }
  }
  // A mate moves only where it stays at or after the range's start, and a member that the
  // cut removed stays removed: moving it would bring it back.
  propagate_through_groups(shifts, changed, groups, facts, [&](const SegmentState& member, Ticks offset) {
    // finish_shifts would find a removed member in the input map and append an update after its
    // removal, and the later change decides.
    return saturating_add(member.start, offset) >= a && !removed.contains(member.id);
  });
  finish_shifts(edits, shifts, segments, "tavmir_timeline_ops::ops::cut_range", "cut_range");
  return changes_of(edits);
}

std::vector<SegmentChange> extend_range(const std::vector<std::string>& selection, const SegmentStateMap& segments,
                                        Ticks start, Ticks end, bool left, bool shift, const SegmentFacts& facts) {
  const IdSet selected_ids = id_set(selection);
  Ticks granted = saturating_sub(end, start);
  // The range is the stretch to grow into, so a right edge sits at its start and a left edge at
  // its end.
  const Ticks anchor = left ? end : start;

  Groups groups;
  std::vector<const SegmentState*> selected;
  for (const auto& [id, segment] : segments) {
    note_group(groups, segment, facts);
    const Ticks s = segment.start;
    const Ticks e = end_of(segment);
    // The comparisons differ so that a boundary belongs to one side: at 5, a segment 0 to 5 offers
    // its right edge and one 5 to 10 its left. A zero-length segment matches neither.
    const bool holds_anchor = left ? (s <= anchor && anchor < e) : (s < anchor && anchor <= e);
    if (!holds_anchor) continue;
    if (!selected_ids.empty() && !selected_ids.contains(id)) continue;
    selected.push_back(&segment);
    const Ticks clip_start = segment.clip_start.value_or(0);
    if (left) {
      if (segment.source_duration) {
        granted = std::min(granted, saturating_add(saturating_sub(*segment.source_duration, segment.duration), clip_start));
      }
      // Growing to the left uses up media ahead of the clip start, which must not fall below 0: a
      // clip start of 1.5 cuts a requested 3 to 1.5.
      if (segment.clip_start) granted = std::min(granted, *segment.clip_start);
      // Without the shift the start itself moves back, never before the scene's.
      if (!shift) granted = std::min(granted, s);
    } else if (segment.source_duration) {
      // What remains of the media after the part in use: a source of 10 with clip start 0 and
      // duration 6 leaves 4. As the minimum is shared, one clip without room holds back the whole
      // selection.
      granted = std::min(granted, saturating_sub(saturating_sub(*segment.source_duration, clip_start), segment.duration));
    }
  }
  // Where there is no room (a segment already past its media's end) nothing grows, and
  // nothing shrinks either.
  granted = std::max<Ticks>(granted, 0);

  std::vector<SegmentOperation> edits;
  std::map<std::uint32_t, Ticks> track_deltas;
  for (const SegmentState* segment : selected) {
    SegmentState after = *segment;
    after.duration = saturating_add(after.duration, granted);
    if (left) {
      // Start and clip start go back by what the duration gained, so the end stays put: 3+6 with
      // clip start 1.5 becomes 1.5+7.5 with clip start 0.
      after.start = saturating_sub(after.start, granted);
      if (after.clip_start) after.clip_start = saturating_sub(*after.clip_start, granted);
    }
    edits.push_back({SegmentOperation::Update{*segment, std::move(after)}});
    if (shift) {
      Ticks& d = track_deltas[segment->track];
      d = saturating_add(d, granted);
    }
  }
  if (!shift) return changes_of(edits);

  IdSet chosen;
  for (const SegmentState* segment : selected) chosen.insert(segment->id);
  const SegmentStateMap changed = apply_segment_changes(segments, changes_of(edits));
  ByTrack changed_tracks = by_track(changed);
  Shifts shifts;
  for (auto& [track, list] : changed_tracks) {
    const auto delta = track_deltas.find(track);
    if (delta == track_deltas.end()) continue;
    sort_by_start(list);
    // A left edge grows back to the right so that the segment keeps its start.
    if (left) {
      // A segment at 2 lasting 3 that is granted 2 was edited to 0+5; this offset of 2 brings it
      // to 2+5.
      for (const SegmentState* segment : list) {
        if (chosen.contains(segment->id)) shifts.insert_or_assign(segment->id, delta->second);
      }
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      // Selected segments get no offset from this walk, as their edit already accounts for the
      // growth. Others from the anchor on are pushed: with the edge at 5 and 2 granted, 5+3
      // becomes 7+3.
      if (chosen.contains((*it)->id)) continue;
      if ((*it)->start < anchor) break;
      shifts.insert_or_assign((*it)->id, delta->second);
    }
  }
  // Offsets here are never negative, so no mate needs a lower limit, and one lying before the
  // anchor moves as well.
  propagate_through_groups(shifts, changed, groups, facts, [](const SegmentState&, Ticks) { return true; });
  finish_shifts(edits, shifts, segments, "tavmir_timeline_ops::ops::extend_range", "extend_range");
  return changes_of(edits);
}

}  // namespace tavmir_timeline_ops
