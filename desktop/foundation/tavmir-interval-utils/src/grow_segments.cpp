/*
 * Widens the ranges into a list of its own, sorts that by start and folds it in one pass, so the
 * input may come in any order.
 */
#include "tavmir_interval_utils/grow_segments.hpp"

#include <algorithm>

namespace tavmir_interval_utils {

std::vector<TickRange> grow_segments(const std::vector<TickRange>& segments, Ticks margin) {
  std::vector<TickRange> widened;
  widened.reserve(segments.size());
  for (const TickRange& s : segments) {
    widened.push_back({std::max<Ticks>(saturating_sub(s.start, margin), 0), saturating_add(s.end, margin)});
  }
  std::stable_sort(widened.begin(), widened.end(),
                   [](const TickRange& a, const TickRange& b) { return a.start < b.start; });
  std::vector<TickRange> out;
  for (const TickRange& s : widened) {
    if (!out.empty() && s.start <= out.back().end) {
      // The larger end wins, because a range may lie inside the previous one: {11500, 13500} after
      // {9500, 50500} leaves 50500.
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace tavmir_interval_utils
