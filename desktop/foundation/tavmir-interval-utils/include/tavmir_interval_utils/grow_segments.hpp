#pragma once

// Widening and merging of time ranges: each range grows by a margin on both sides (its start
// no lower than 0), and ranges that then overlap or touch become one.

#include <vector>

#include "tavmir_interval_utils/ticks.hpp"

namespace tavmir_interval_utils {

// Ascending ranges without overlaps, at least one tick apart. The ends are not capped.
std::vector<TickRange> grow_segments(const std::vector<TickRange>& segments, Ticks margin);

}  // namespace tavmir_interval_utils
