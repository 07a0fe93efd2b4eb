#pragma once

// Masks: the union of segments as ascending, disjoint, non-touching ranges; the parts of a
// segment that a mask leaves uncovered; and one list laid over another, the upper list
// winning wherever it lies. All ranges are half-open.

#include <algorithm>
#include <vector>

#include "tavmir_interval_utils/interval.hpp"
#include "tavmir_interval_utils/ticks.hpp"

namespace tavmir_interval_utils {

// Overlapping and touching segments merge; an empty segment takes part like any other.
template <typename T>
std::vector<TickRange> mask(const std::vector<T>& segments) {
  std::vector<TickRange> ranges;
  ranges.reserve(segments.size());
  for (const T& segment : segments) ranges.push_back({interval_start(segment), interval_end(segment)});
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const TickRange& a, const TickRange& b) { return a.start < b.start; });
  std::vector<TickRange> result;
  if (ranges.empty()) return result;
  TickRange current = ranges.front();
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start <= current.end) {
      current.end = std::max(current.end, ranges[i].end);
    } else {
      result.push_back(current);
      current = ranges[i];
    }
  }
  result.push_back(current);
  return result;
}

namespace detail {

// subtract_mask over ranges sorted by start, starting at `first`.
template <typename T, typename It>
void subtract_sorted(const T& segment, It first, It last, std::vector<T>& pieces) {
  Ticks cursor = interval_start(segment);
  const Ticks end = interval_end(segment);
  for (; first != last; ++first) {
    const TickRange& range = *first;
    if (range.end <= cursor) continue;
    if (range.start >= end) break;
    if (range.start > cursor) pieces.push_back(IntervalTraits<T>::with_range(segment, cursor, range.start));
    cursor = range.end;
  }
  if (cursor < end) pieces.push_back(IntervalTraits<T>::with_range(segment, cursor, end));
}

}  // namespace detail

// The non-empty pieces of `segment` outside every range, ascending, each a copy of the
// segment with narrower bounds. The ranges need not be sorted or disjoint.
template <typename T>
std::vector<T> subtract_mask(const T& segment, std::vector<TickRange> ranges) {
  std::vector<T> pieces;
  if (ranges.empty()) {
    pieces.push_back(segment);
    return pieces;
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const TickRange& a, const TickRange& b) { return a.start < b.start; });
  detail::subtract_sorted(segment, ranges.begin(), ranges.end(), pieces);
  return pieces;
}

// Every overlay segment whole, and of each base segment the pieces that no overlay segment
// covers, sorted by start (stable: at one start an overlay segment comes before a base
// piece). With one list empty the other comes back as given, unsorted.
template <typename T>
std::vector<T> overlap_segments(const std::vector<T>& base, const std::vector<T>& overlay) {
  if (base.empty()) return overlay;
  if (overlay.empty()) return base;
  // When the mask's ends ascend, each base segment starts its walk at the first range that
  // ends after the segment's start. A segment that runs backwards (a damaged file) breaks
  // that order; then every walk starts at the beginning.
  const std::vector<TickRange> covered = mask(overlay);
  const bool ends_ascend = std::is_sorted(covered.begin(), covered.end(), [](const TickRange& a, const TickRange& b) {
    return a.end < b.end;
  });
  std::vector<T> result = overlay;
  for (const T& segment : base) {
    const Ticks start = interval_start(segment);
    const auto first = !ends_ascend ? covered.begin()
                                    : std::partition_point(covered.begin(), covered.end(),
                                                           [start](const TickRange& range) { return range.end <= start; });
    detail::subtract_sorted(segment, first, covered.end(), result);
  }
  std::stable_sort(result.begin(), result.end(), [](const T& a, const T& b) {
    return interval_start(a) < interval_start(b);
  });
  return result;
}

// The maximal non-empty parts of [start, end) that `covered` (a mask as `mask` returns it)
// leaves uncovered, ascending. An empty mask gives the one range (start, end) as it is,
// even when it is empty or inverted.
inline std::vector<TickRange> mask_gaps_in_range(const std::vector<TickRange>& covered, Ticks start, Ticks end) {
  std::vector<TickRange> gaps;
  if (covered.empty()) {
    gaps.push_back({start, end});
    return gaps;
  }
  Ticks cursor = start;
  for (const TickRange& range : covered) {
    if (range.end <= start) continue;
    if (range.start >= end) break;
    if (cursor < range.start) gaps.push_back({cursor, range.start});
    cursor = range.end;
  }
  if (cursor < end) gaps.push_back({cursor, end});
  return gaps;
}

}  // namespace tavmir_interval_utils
