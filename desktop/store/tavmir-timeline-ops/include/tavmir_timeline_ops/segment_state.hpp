#pragma once

// The timeline operations' working view of one scene: a state per segment, held in a map by
// segment id. The states refer to the store's segment records and must not outlive them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tavmir_interval_utils/ticks.hpp"

namespace tavmir_store {
struct SceneTimelineSegment;
}

namespace tavmir_timeline_ops {

using tavmir_interval_utils::Ticks;

struct SegmentState {
  // The clip segment's offset into its clip; none for layouts and screen zooms.
  std::optional<Ticks> clip_start;
  // The playable length of the clip behind a clip segment, from where the clip starts
  // reading its media, when known.
  std::optional<Ticks> source_duration;
  std::string id;
  // The store record the state was made from (for a piece cut off a segment, that segment).
  const tavmir_store::SceneTimelineSegment* segment = nullptr;
  Ticks start = 0;
  Ticks duration = 0;
  // The segment's track in the resolved timeline; 0 when it has none.
  std::uint32_t track = 0;

  friend bool operator==(const SegmentState&, const SegmentState&) = default;
};

using SegmentStateMap = std::map<std::string, SegmentState, std::less<>>;

}  // namespace tavmir_timeline_ops
