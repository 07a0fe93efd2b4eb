#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_timeline_ops/operations.hpp"

namespace operations_test {

using namespace tavmir_timeline_ops;

constexpr Ticks kSecond = 10000;

// What the store record would tell: the operations only carry the pointer around, and the
// facts below read it back.
struct Record {
  std::optional<std::string> group;
  bool overlay = false;
};

const Record* record_of(const SegmentState& s) { return reinterpret_cast<const Record*>(s.segment); }

const SegmentFacts kFacts{
    [](const SegmentState& s) -> const std::string* {
      const Record* r = record_of(s);
      return r != nullptr && r->group ? &*r->group : nullptr;
    },
    [](const SegmentState& s) { return record_of(s) != nullptr && record_of(s)->overlay; },
};

// A scene under construction: segments with their records.
struct Scene {
  std::deque<Record> records;
  SegmentStateMap segments;

  Scene& clip(const std::string& id, double start, double duration, std::uint32_t track, double clip_start = 0,
              std::optional<double> source = std::nullopt, std::optional<std::string> group = std::nullopt) {
    add(id, start, duration, track, group, false);
    SegmentState& s = segments.at(id);
    s.clip_start = static_cast<Ticks>(clip_start * kSecond);
    if (source) s.source_duration = static_cast<Ticks>(*source * kSecond);
    return *this;
  }
  Scene& overlay(const std::string& id, double start, double duration, std::uint32_t track,
                 std::optional<std::string> group = std::nullopt) {
    add(id, start, duration, track, group, true);
    return *this;
  }

 private:
  void add(const std::string& id, double start, double duration, std::uint32_t track,
           std::optional<std::string> group, bool is_overlay) {
    records.push_back({std::move(group), is_overlay});
    SegmentState s;
    s.id = id;
    s.segment = reinterpret_cast<const tavmir_store::SceneTimelineSegment*>(&records.back());
    s.start = static_cast<Ticks>(start * kSecond);
    s.duration = static_cast<Ticks>(duration * kSecond);
    s.track = track;
    segments.emplace(id, s);
  }
};

NewId counting_ids() {
  auto n = std::make_shared<int>(0);
  return [n] { return "new-" + std::to_string(++*n); };
}

// A change as text: "U a 0+4 cs0", "I new-1 6+4 cs6", "R b"; seconds.
std::string show(const SegmentChange& change) {
  const SegmentState& s = change.state();
  auto sec = [](Ticks t) {
    std::string out = std::to_string(static_cast<double>(t) / kSecond);
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
    return out;
  };
  if (std::holds_alternative<SegmentChange::Remove>(change.value)) return "R " + s.id;
  std::string out = std::holds_alternative<SegmentChange::Insert>(change.value) ? "I " : "U ";
  out += s.id + " " + sec(s.start) + "+" + sec(s.duration);
  if (s.clip_start) out += " cs" + sec(*s.clip_start);
  return out;
}

std::vector<std::string> show(const std::vector<SegmentChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(show(c));
  return out;
}

using Lines = std::vector<std::string>;

TEST(Split, CutsSegmentsStrictlyContainingTheTime) {
  Scene scene;
  scene.clip("a", 0, 10, 1, 2).clip("b", 3, 5, 2).overlay("l", 0, 3, 3);
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    double at;
    Lines expected;
  };
  const Case cases[] = {
      {"selected clip", {"a"}, 3, {"U a 0+3 cs2", "I new-1 3+7 cs5"}},
      // b starts and l ends at 3 s: neither is split.
      {"everything under the time", {}, 3, {"U a 0+3 cs2", "I new-1 3+7 cs5"}},
      {"layouts split too", {}, 1, {"U a 0+1 cs2", "I new-1 1+9 cs3", "U l 0+1", "I new-2 1+2"}},
      {"on a boundary", {"b"}, 8, {}},
      {"other scene's ids", {"zzz"}, 4, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(split(c.selection, scene.segments, static_cast<Ticks>(c.at * kSecond), counting_ids())),
              c.expected)
        << c.name;
  }
}

struct CutCase {
  const char* name;
  std::vector<std::string> selection;
  double start, end;
  bool collapse;
  Lines expected;
};

void check_cuts(const Scene& scene, const std::vector<CutCase>& cases) {
  for (const CutCase& c : cases) {
    const auto changes = cut_range(c.selection, scene.segments, static_cast<Ticks>(c.start * kSecond),
                                   static_cast<Ticks>(c.end * kSecond), c.collapse, kFacts, counting_ids());
    EXPECT_EQ(show(changes), c.expected) << c.name;
  }
}

TEST(CutRange, ClipAcrossTheRange) {
  Scene scene;
  scene.clip("a", 0, 10, 1).clip("b", 12, 3, 1);
  check_cuts(scene, {
                        {"collapse", {"a"}, 4, 6, true, {"U a 0+4 cs0", "I new-1 4+4 cs6", "U b 10+3 cs0"}},
                        {"no collapse", {"a"}, 4, 6, false, {"U a 0+4 cs0", "I new-1 6+4 cs6"}},
                        {"touching ends", {}, 10, 12, false, {}},
                        {"start below zero", {"a"}, -5, 2, false, {"U a 2+8 cs2"}},
                        {"inverted", {}, 6, 4, true, {}},
                        {"names nothing", {"zzz"}, 4, 6, true, {}},
                    });
}

TEST(CutRange, LayoutsShortenWhenCollapsing) {
  Scene scene;
  scene.overlay("l", 0, 10, 5).overlay("m", 10, 5, 5);
  check_cuts(scene, {
                        {"collapse", {}, 4, 6, true, {"U l 0+8", "U m 8+5"}},
                        {"no collapse", {}, 4, 6, false, {"U l 0+4", "I new-1 6+4"}},
                    });
}

TEST(CutRange, EmptyStretchesCloseUpToo) {
  Scene scene;
  scene.clip("a", 5, 3, 1).clip("b", 20, 1, 2);
  check_cuts(scene, {
                        // 1 s cut and 1 s empty on track 1; track 2 is all empty in the range.
                        {"alone on its track", {}, 4, 6, true, {"U a 4+2 cs1", "U b 18+1 cs0"}},
                        {"selected track only", {"a"}, 4, 6, true, {"U a 4+2 cs1"}},
                        {"no collapse", {"a"}, 4, 6, false, {"U a 6+2 cs1"}},
                    });
}

TEST(CutRange, GroupMatesMoveOnlyFromTheRangeOn) {
  Scene scene;
  scene.clip("v", 0, 4, 1, 0, std::nullopt, "g1").clip("v2", 8, 2, 1, 0, std::nullopt, "g2");
  scene.clip("x", 9, 2, 2, 0, std::nullopt, "g2").clip("y", 1, 2, 3, 0, std::nullopt, "g2");
  // v2 moves by -2 (track 1); its mate x on track 2 starts after the range and follows; y
  // started before the range and stays.
  check_cuts(scene, {{"mates", {"v"}, 2, 4, true, {"U v 0+2 cs0", "U v2 6+2 cs0", "U x 7+2 cs0"}}});
}

TEST(CutRange, ClosingUpMovesEachSegmentByWhatWasRemovedBeforeIt) {
  struct Case {
    const char* name;
    Scene scene;
    std::vector<std::string> selection;
    double start, end;
    Lines expected;
  };
  // A deque: the scenes' states point at their records, which must not be copied.
  std::deque<Case> cases;
  {
    // Three pieces of one picture, the first and the third deleted as one extent.
    Scene scene;
    scene.clip("p1", 0, 1, 1).clip("p2", 1, 1, 1, 1).clip("p3", 2, 1, 1, 2);
    cases.push_back({"the middle piece", std::move(scene), {"p1", "p3"}, 0, 3, {"R p1", "R p3", "U p2 0+1 cs1"}});
  }
  {
    // An empty stretch before the kept clip closes up with the cut; the later clip moves by
    // everything removed.
    Scene scene;
    scene.clip("x", 0, 1, 1).clip("u", 2, 1, 1).clip("z", 3, 1, 1).clip("w", 5, 1, 1);
    cases.push_back({"a gap before a kept clip", std::move(scene), {"x", "z"}, 0, 4,
                     {"R x", "R z", "U u 0+1 cs0", "U w 2+1 cs0"}});
  }
  {
    // A1 is trimmed at its head; A2 on its track moves, and A2's mate V, which spans the cut,
    // would start before it: V stays.
    Scene scene;
    scene.clip("A1", 0, 3, 2, 0, std::nullopt, "g1").clip("A2", 3.4, 1.8, 2, 0, std::nullopt, "g2");
    scene.clip("V", 0, 3.5, 1, 0, std::nullopt, "g2");
    cases.push_back({"a mate across the cut", std::move(scene), {"A1"}, 0, 0.8,
                     {"U A1 0+2.2 cs0.8", "U A2 2.6+1.8 cs0"}});
  }
  {
    // Overlapping segments of one track remove their common time once.
    Scene scene;
    scene.overlay("l1", 0, 4, 5).overlay("l2", 2, 4, 5).overlay("l3", 6, 2, 5);
    cases.push_back({"overlaps count once", std::move(scene), {"l1", "l2"}, 0, 6, {"R l1", "R l2", "U l3 0+2"}});
  }
  for (const Case& c : cases) {
    const auto changes = cut_range(c.selection, c.scene.segments, static_cast<Ticks>(c.start * kSecond),
                                   static_cast<Ticks>(c.end * kSecond), true, kFacts, counting_ids());
    EXPECT_EQ(show(changes), c.expected) << c.name;
  }
}

TEST(CutRange, ARemovedMemberIsNeverMovedBack) {
  Scene scene;
  // m lies inside the range and is cut away; its mate after the range moves.
  scene.clip("m", 5, 1, 2, 0, std::nullopt, "g").clip("after", 10, 2, 1, 0, std::nullopt, "g");
  const auto changes = cut_range({}, scene.segments, 4 * kSecond, 7 * kSecond, true, kFacts, counting_ids());
  EXPECT_EQ(show(changes), (Lines{"R m", "U after 7+2 cs0"}));
}

TEST(CutRange, ZeroLengthRangeSplitsClipsAndLeavesTheRestInPlace) {
  Scene scene;
  scene.clip("a", 0, 10, 1).overlay("l", 0, 10, 2);
  check_cuts(scene, {
                        {"collapse", {}, 4, 4, true, {"U a 0+4 cs0", "I new-1 4+6 cs4", "U l 0+10"}},
                        {"no collapse", {}, 4, 4, false, {"U a 0+4 cs0", "I new-1 4+6 cs4", "U l 0+4", "I new-2 4+6"}},
                    });
}

struct ExtendCase {
  const char* name;
  std::vector<std::string> selection;
  double start, end;
  bool left, shift;
  Lines expected;
};

void check_extends(const Scene& scene, const std::vector<ExtendCase>& cases) {
  for (const ExtendCase& c : cases) {
    const auto changes = extend_range(c.selection, scene.segments, static_cast<Ticks>(c.start * kSecond),
                                      static_cast<Ticks>(c.end * kSecond), c.left, c.shift, kFacts);
    EXPECT_EQ(show(changes), c.expected) << c.name;
  }
}

TEST(ExtendRange, LimitedByTheMediaOfEverySelectedClip) {
  Scene scene;
  scene.clip("full", 0, 6, 1, 4, 10).clip("room", 0, 6, 2, 0, 10).clip("head", 3, 6, 3, 1.5, 20);
  scene.clip("first", 1, 6, 6, 4, 20).clip("over", 0, 6, 7, 0, 5);
  scene.overlay("l", 0, 6, 4);
  check_extends(scene, {
                           {"no room left", {"full"}, 6, 11, false, false, {"U full 0+6 cs4"}},
                           {"room for 4 s", {"room", "l"}, 6, 11, false, false, {"U l 0+10", "U room 0+10 cs0"}},
                           {"head room", {"head"}, 0, 3, true, false, {"U head 1.5+7.5 cs0"}},
                           // Without the shift the head stops at the scene's start.
                           {"the scene's start", {"first"}, -2, 1, true, false, {"U first 0+7 cs3"}},
                           // A segment already past its media's end grants nothing and takes
                           // nothing from the others.
                           {"past the media", {"over", "room"}, 6, 8, false, false,
                            {"U over 0+6 cs0", "U room 0+6 cs0"}},
                           {"overlays take all", {"l"}, 6, 11, false, false, {"U l 0+11"}},
                           {"none selected", {"zzz"}, 6, 11, false, true, {}},
                       });
}

TEST(ExtendRange, ShiftPushesLaterSegmentsAndGroupMates) {
  Scene scene;
  scene.clip("a", 0, 5, 1, 0, 100, "g").clip("b", 5, 3, 1).clip("c", 2, 3, 2, 5, 100, "g2");
  scene.clip("mate", 0, 1, 3, 0, 100, "g2");
  // Right edge of a grows 2 s: b (from the anchor on) moves, c is on another track; a
  // shifted b has no group.
  check_extends(scene, {
                           {"right", {"a"}, 5, 7, false, true, {"U a 0+7 cs0", "U b 7+3 cs0"}},
                           {"no shift", {"a"}, 5, 7, false, false, {"U a 0+7 cs0"}},
                           // The left edge of c grows back to the right: c keeps its start, and
                           // its group mate moves although it lies before the anchor.
                           {"left", {"c"}, 0, 2, true, true, {"U c 2+5 cs3", "U mate 2+1 cs0"}},
                       });
}

TEST(ExtendRange, CandidatesHoldTheAnchor) {
  Scene scene;
  scene.clip("ends", 0, 5, 1, 0, 100).clip("starts", 5, 5, 2, 10, 100);
  check_extends(scene, {
                           {"right edge at 5", {}, 5, 6, false, false, {"U ends 0+6 cs0"}},
                           {"left edge at 5", {}, 4, 5, true, false, {"U starts 4+6 cs9"}},
                           // An inverted range grants nothing.
                           {"inverted", {"ends"}, 5, 3, false, false, {"U ends 0+5 cs0"}},
                       });
}

}  // namespace operations_test
