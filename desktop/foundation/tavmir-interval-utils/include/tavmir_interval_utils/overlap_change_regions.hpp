#pragma once

// Parallel lists of intervals (one list per layer) cut into change regions: the stretches
// between neighbouring interval boundaries, each with the intervals that cover it whole.
// The timeline resolver derives one automatic layout per region from it, for every command.

#include <algorithm>
#include <cstddef>
#include <set>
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
//
// One sweep over the boundaries: per list, the intervals that have started wait in a set by
// their position in the list; one that ends before the current region can cover no later
// region either, so it leaves the set for good.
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

  struct Sweep {
    std::vector<std::size_t> by_start;  // positions in the list, by start
    std::size_t next = 0;               // first of by_start not yet started
    std::set<std::size_t> started;      // started and not yet ended, by position
  };
  std::vector<Sweep> sweeps(lists.size());
  for (std::size_t l = 0; l < lists.size(); ++l) {
    auto& order = sweeps[l].by_start;
    order.resize(lists[l].size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&list = lists[l]](std::size_t a, std::size_t b) {
      return interval_start(list[a]) < interval_start(list[b]);
    });
  }

  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    ChangeRegion<T> region;
    region.start = points[k];
    region.end = points[k + 1];
    for (std::size_t l = 0; l < lists.size(); ++l) {
      const auto& list = lists[l];
      Sweep& sweep = sweeps[l];
      while (sweep.next < sweep.by_start.size() && interval_start(list[sweep.by_start[sweep.next]]) <= region.start) {
        sweep.started.insert(sweep.by_start[sweep.next++]);
      }
      while (!sweep.started.empty() && interval_end(list[*sweep.started.begin()]) < region.end) {
        sweep.started.erase(sweep.started.begin());
      }
      if (!sweep.started.empty()) region.intervals.push_back(&list[*sweep.started.begin()]);
    }
    regions.push_back(std::move(region));
  }
  return regions;
}

}  // namespace tavmir_interval_utils
