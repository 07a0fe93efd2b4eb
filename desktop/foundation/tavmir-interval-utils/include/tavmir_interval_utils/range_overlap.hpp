#pragma once

// How a range [r0, r1) overlaps a segment [s, e): which part of the segment it covers, with
// the lengths the segment keeps or loses. Touching at an end is no overlap.

#include <optional>
#include <variant>

#include "tavmir_interval_utils/ticks.hpp"

namespace tavmir_interval_utils {

struct RangeOverlap {
  // The range covers the whole segment.
  struct Whole {
    friend bool operator==(const Whole&, const Whole&) = default;
  };
  // The range lies strictly inside the segment: the uncovered ticks before and after it.
  struct Middle {
    Ticks before = 0;
    Ticks after = 0;
    friend bool operator==(const Middle&, const Middle&) = default;
  };
  // The range covers the segment's beginning: the covered length.
  struct Start {
    Ticks covered = 0;
    friend bool operator==(const Start&, const Start&) = default;
  };
  // The range covers the segment's ending: the covered length.
  struct End {
    Ticks covered = 0;
    friend bool operator==(const End&, const End&) = default;
  };
  using Variant = std::variant<Whole, Middle, Start, End>;
  Variant value;
  friend bool operator==(const RangeOverlap&, const RangeOverlap&) = default;
};

// None when segment and range share no time. Lengths saturate instead of overflowing.
constexpr std::optional<RangeOverlap> check_overlap_range(Ticks s, Ticks e, Ticks r0, Ticks r1) noexcept {
  if (r1 <= s || e <= r0) return std::nullopt;
  if (r0 <= s && e <= r1) return RangeOverlap{RangeOverlap::Whole{}};
  if (s < r0) {
    if (r1 < e) return RangeOverlap{RangeOverlap::Middle{saturating_sub(r0, s), saturating_sub(e, r1)}};
    return RangeOverlap{RangeOverlap::End{saturating_sub(e, r0)}};
  }
  return RangeOverlap{RangeOverlap::Start{saturating_sub(r1, s)}};
}

}  // namespace tavmir_interval_utils
