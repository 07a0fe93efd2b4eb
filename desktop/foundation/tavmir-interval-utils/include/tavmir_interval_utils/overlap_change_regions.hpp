#pragma once

// Parallel lists of intervals (one list per layer) cut into change regions: the stretches
// between neighbouring interval boundaries, each with the intervals that cover it whole.
// The timeline resolver derives one automatic layout per region from it.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tavmir_interval_utils/interval.hpp"
#include "tavmir_interval_utils/ticks.hpp"

namespace tavmir_interval_utils {

template <typename T>
struct ChangeRegion {
  // At most one interval of each input list, in the order of the lists.
  std::vector<const T*> intervals;
  Ticks start = 0;
  Ticks end = 0;
};

// Regions ascend, touch each other and cover the smallest to the largest boundary; a stretch
// that no interval covers is a region with no intervals. Where one list holds two intervals
// that both cover a region, the earlier one counts. The result points into `lists`.
template <typename T>
std::vector<ChangeRegion<T>> overlap_change_regions(const std::vector<std::vector<T>>& lists) {
  std::vector<Ticks> points;
  for (const auto& list : lists) {
    for (const T& interval : list) {
      points.push_back(interval_start(interval));
      points.push_back(interval_end(interval));
    }
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  std::vector<ChangeRegion<T>> regions;
  if (points.size() < 2) return regions;
  regions.reserve(points.size() - 1);
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    ChangeRegion<T> region;
    region.start = points[k];
    region.end = points[k + 1];
    for (const auto& list : lists) {
      for (const T& interval : list) {
        if (interval_start(interval) <= region.start && interval_end(interval) >= region.end) {
          region.intervals.push_back(&interval);
          break;
        }
      }
    }
    regions.push_back(std::move(region));
  }
  return regions;
}

}  // namespace tavmir_interval_utils
