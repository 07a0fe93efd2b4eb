// Timeline edits through the store: cut, delete, split, move, trim and untrim; layouts and
// screen zooms; transcript text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "editing_support.hpp"
#include "tavmir_store/store/project/timeline/resolve.hpp"

namespace editing_test {
namespace editing_timeline_test {

// One scene S1: a camera clip v from 0 to 10 s and w from 12 to 15 s, on media of 100 s.
ProjectBuilder two_clips() {
  // The gap from 10 to 12 s is deliberate in effect: closing up a cut of 2 s must bring w to 10 s
  // and keep the gap, not push w against v. The sound clip m is in the take but has no segment.
  ProjectBuilder b;
  b.scene("S1", "a").take("S1", "T", {{"c", "cam"}, {"m", "mic"}});
  b.add("S1", segment("v", 0, 10, video("S1", "T", "c")));
  b.add("S1", segment("w", 12, 3, video("S1", "T", "c", 20)));
  return b;
}

// An absent range or selection falls back on the one stored in the project, while an empty
// selection means everything in the range. An absent `collapse` closes the gap, as true does.
CommandKind::ProjectTimelineCutRange cut(std::optional<TimelineRange> r, std::optional<std::vector<TimelineSelection>> s,
                                         std::optional<bool> collapse = std::nullopt) {
  CommandKind::ProjectTimelineCutRange c{};
  c.range = std::move(r);
  c.selection = std::move(s);
  c.collapse = collapse;
  return c;
}

TEST(CutRange, WorkedExamples) {
  struct Case {
    const char* name;
    ProjectBuilder project;
    CommandKind::ProjectTimelineCutRange command;
    Lines expected;
  };
  // The sound runs under both layouts and is not selected, so it shows that closing up the layout
  // track leaves other tracks alone.
  ProjectBuilder layouts;
  layouts.scene("S1", "a").take("S1", "T", {{"m", "mic"}});
  layouts.add("S1", segment("a", 0, 20, audio("S1", "T", "m")));
  layouts.add("S1", segment("l", 0, 10, layout()));
  layouts.add("S1", segment("n", 10, 5, layout()));
  // v2 follows v1 on the picture track, and a2 is tied to v2 by the group "g" though it is a
  // sound.
  ProjectBuilder mates;
  mates.scene("S1", "a").take("S1", "T", {{"c", "cam"}, {"m", "mic"}});
  mates.add("S1", segment("v1", 0, 5, video("S1", "T", "c")));
  mates.add("S1", segment("v2", 6, 4, video("S1", "T", "c"), "g"));
  mates.add("S1", segment("a2", 6, 4, audio("S1", "T", "m"), "g"));
  // In the first case v loses 4 to 6 s: its head keeps the id with 4 s, and the tail reads the
  // clip from 6 s on under a new id. Collapsing moves that tail to 4 and w from 12 to 10. In the
  // group case v2 moves from 6 to 4 and takes a2 along, since mates must stay in step. In the last
  // case v loses its final second, and w loses its first, so it starts at 13 and reads from 21.
  const Case cases[] = {
      {"collapse", two_clips(), cut(range(4, 6), select({{"S1", "v"}}), true),
       {"id-1 4+4 cs6", "v 0+4 cs0", "w 10+3 cs20"}},
      {"no collapse", two_clips(), cut(range(4, 6), select({{"S1", "v"}}), false),
       {"id-1 6+4 cs6", "v 0+4 cs0", "w 12+3 cs20"}},
      {"layout collapse", layouts, cut(range(4, 6), select({{"S1", "l"}}), true),
       {"a 0+20 cs0", "l 0+8", "n 8+5"}},
      {"group mate on another track", mates, cut(range(4, 6), select({{"S1", "v1"}}), true),
       {"a2 4+4 cs0", "v1 0+4 cs0", "v2 4+4 cs0"}},
      {"empty selection cuts everything", two_clips(), cut(range(9, 13), std::vector<TimelineSelection>{}, false),
       {"v 0+9 cs0", "w 13+2 cs21"}},
  };
  for (const Case& c : cases) {
    Harness h(c.project.build());
    const Project before = h.project();
    h.apply(c.command);
    EXPECT_EQ(timeline_text(h.project(), "S1"), c.expected) << c.name;
    // The whole project is compared, not just the text of the timeline, so groups, ids and project
    // fields must come back too.
    h.undo();
    EXPECT_EQ(h.project(), before) << c.name;
  }
}

TEST(CutRange, RangeFromTheProjectAndItsClearing) {
  ProjectBuilder b = two_clips();
  Harness none(b.build());
  // With a range neither in the command nor in the project there is nothing to cut: no patches and
  // no error.
  EXPECT_TRUE(none.apply(cut(std::nullopt, std::nullopt)).empty());

  // The same cut as the first worked example, but with range and selection stored in the project
  // and the command left empty.
  b.project.timeline_range = range(4, 6);
  b.project.timeline_selection = select({{"S1", "v"}});
  Harness h(b.build());
  h.apply(cut(std::nullopt, std::nullopt));
  EXPECT_EQ(timeline_text(h.project(), "S1"), (Lines{"id-1 4+4 cs6", "v 0+4 cs0", "w 10+3 cs20"}));
  // The cut uses up the stored range, so repeating the empty command would not cut a second time.
  EXPECT_EQ(h.project().timeline_range, std::nullopt);
  EXPECT_THAT(h.failure(cut(range(6, 4), std::nullopt)), ::testing::HasSubstr("Timeline range ends before it starts"));
  // A position relative to an unknown scene is an error, unlike a missing range.
  EXPECT_EQ(h.failure(cut(range(in("S9", 1), at(2)), std::nullopt)), "Scene not found S9");
}

TEST(CutRange, AGroupMateInsideTheRangeStaysRemoved) {
  ProjectBuilder b;
  b.scene("S1", "a").take("S1", "T", {{"c", "cam"}, {"m", "mic"}});
  // "inside" lies wholly within the cut of 4 to 7 s and goes; "after", of the same group, moves
  // back by 3 s, from 10 to 7.
  b.add("S1", segment("inside", 5, 1, audio("S1", "T", "m"), "g"));
  b.add("S1", segment("after", 10, 2, video("S1", "T", "c"), "g"));
  Harness h(b.build());
  const auto patches = h.apply(cut(range(4, 7), std::vector<TimelineSelection>{}, true));
  EXPECT_EQ(timeline_text(h.project(), "S1"), (Lines{"after 7+2 cs0"}));
  // Moving "after" carries its group mates along, which could put "inside" back. An id that one
  // patch both removes and inserts would show exactly that, even if the final timeline looked
  // right.
  for (const GenericPatch& patch : patches) {
    if (const auto* timeline = std::get_if<PatchKind::SceneTimeline>(&patch.kind.value)) {
      for (const std::string& id : timeline->value->segments_mremove) {
        EXPECT_FALSE(timeline->value->segments_minsert.contains(id)) << id;
      }
    }
  }
}

TEST(CutRange, NewPiecesOfOneGroupShareAFreshGroup) {
  ProjectBuilder b;
  b.scene("S1", "a").take("S1", "T", {{"c", "cam"}, {"m", "mic"}});
  b.add("S1", segment("v", 0, 10, video("S1", "T", "c"), "g"));
  b.add("S1", segment("a", 0, 10, audio("S1", "T", "m"), "g"));
  // video() does not set this field, so it is written straight into the built project.
  std::get<SceneTimelineSegmentKind::VideoClip>(b.project.scenes.at("S1").timeline.segments.at("v").kind.value)
      .collapse_group_id = "pair";
  Harness h(b.build());
  h.apply(cut(range(4, 6), std::vector<TimelineSelection>{}, false));
  // Kept in a variable because `segments` and `piece` below refer into it; project() returns a
  // temporary that would otherwise be gone.
  const Project p = h.project();
  EXPECT_EQ(timeline_text(p, "S1"), (Lines{"a 0+4 cs0", "id-1 6+4 cs6", "id-2 6+4 cs6", "v 0+4 cs0"}));
  const auto& segments = p.scenes.at("S1").timeline.segments;
  EXPECT_EQ(segments.at("v").group, "g");
  // The heads keep "g" and the two tails share one new group. If the tails stayed in "g", they
  // would still count as mates of the heads they were cut from.
  EXPECT_EQ(segments.at("id-1").group, segments.at("id-2").group);
  EXPECT_NE(segments.at("id-1").group, "g");
  // Pieces made by a cut are stamped with the store's clock, which the harness holds at kNow.
  EXPECT_EQ(segments.at("id-1").created_at, kNow);
  // id-1 is the piece of a; the piece of v gets a fresh pair id too.
  const auto& piece = std::get<SceneTimelineSegmentKind::VideoClip>(segments.at("id-2").kind.value);
  EXPECT_TRUE(piece.collapse_group_id.has_value());
  EXPECT_NE(piece.collapse_group_id, "pair");
}

TEST(DropThreshold, NineTicksGoTenStay) {
  struct Case {
    double at;
    Lines expected;
  };
  // A tick is 0.0001 s here, so 0.0009 is nine ticks and 0.001 is ten. Both ends of v are tried: a
  // split at 0.0009 leaves a first part of nine ticks, which goes, and one at 9.9991 leaves a
  // second part of nine, which is not created. With ten ticks both parts stay.
  const Case cases[] = {
      {0.0009, {"id-1 0.0009+9.9991 cs0.0009", "w 12+3 cs20"}},  // the first part goes
      {0.001, {"id-1 0.001+9.999 cs0.001", "v 0+0.001 cs0", "w 12+3 cs20"}},
      {9.9991, {"v 0+9.9991 cs0", "w 12+3 cs20"}},  // the new part is dropped
      {9.999, {"id-1 9.999+0.001 cs9.999", "v 0+9.999 cs0", "w 12+3 cs20"}},
  };
  for (const Case& c : cases) {
    Harness h(two_clips().build());
    CommandKind::ProjectTimelineSplit split{};
    split.position = at(c.at);
    // v is named although nothing else lies under these positions, so the split does not depend on
    // what an empty selection means.
    split.selection = select({{"S1", "v"}});
    h.apply(split);
    EXPECT_EQ(timeline_text(h.project(), "S1"), c.expected) << c.at;
  }
}

// Two scenes: S1 from 0 to 10 s, S2 from 10 to 20 s.
ProjectBuilder two_scenes() {
  // The key "a" before "b" puts S1 first. x plays a clip of S1 from 5 s on; with media of 20 s it
  // has 5 s to spare before its head and 5 s after its tail, which the untrim tests build on.
  ProjectBuilder b;
  b.scene("S1", "a").scene("S2", "b").take("S1", "T", {{"c", "cam"}, {"m", "mic"}}, 20.0);
  b.add("S1", segment("v", 0, 10, video("S1", "T", "c")));
  b.add("S1", segment("a", 0, 10, audio("S1", "T", "m")));
  b.add("S2", segment("x", 0, 10, video("S1", "T", "c", 5)));
  return b;
}

TEST(Split, OnlyStrictlyInsideAScene) {
  CommandKind::ProjectTimelineSplit split{};
  // An empty selection splits whatever lies under the position, here both the picture and the
  // sound.
  split.selection = std::vector<TimelineSelection>{};
  {
    Harness h(two_scenes().build());
    // The end of S1 and the start of S2 are one instant. It is tried first in project time and
    // then as the start of S2, and neither form may produce an empty piece.
    split.position = at(10);
    EXPECT_TRUE(h.apply(split).empty());
    split.position = in("S2", 0);
    EXPECT_TRUE(h.apply(split).empty());
    // Far past the last scene and beyond what a 64-bit count of ticks can hold; it must still end
    // as "nothing to split" and not as an error.
    split.position = at(1e300);
    EXPECT_TRUE(h.apply(split).empty());
  }
  Harness h(two_scenes().build());
  split.position = at(4);
  h.apply(split);
  EXPECT_EQ(timeline_text(h.project(), "S1"), (Lines{"a 0+4 cs0", "id-1 4+6 cs4", "id-2 4+6 cs4", "v 0+4 cs0"}));

  // A selection that names S2's segment under S1 is nothing of S2's, for a split as for a
  // delete: neither that segment nor (as an empty selection would) the rest is split.
  Harness named(two_scenes().build());
  // 14 s is 4 s into S2 and so inside x: nothing but the wrong scene in the selection keeps x from
  // being split.
  split.position = at(14);
  split.selection = select({{"S1", "x"}});
  EXPECT_TRUE(named.apply(split).empty());
  EXPECT_TRUE(named.apply(CommandKind::ProjectTimelineDelete{select({{"S1", "x"}}), std::nullopt}).empty());
  EXPECT_EQ(timeline_text(named.project(), "S2"), (Lines{"x 0+10 cs5"}));
  // The control: the same position with the right scene does split x, which shows that the empty
  // results above come from the selection.
  split.selection = select({{"S2", "x"}});
  named.apply(split);
  EXPECT_EQ(timeline_text(named.project(), "S2").size(), 2u);
}

TEST(Delete, CollapsesOnlyWholeGroupsWithClips) {
  // In S1 the group v and a fills 0 to 4 s, w follows on the picture track and the layout l starts
  // with w. S2 holds two clips end to end, so a closed gap there shows as y moving from 3 to 0.
  ProjectBuilder b;
  b.scene("S1", "a").scene("S2", "b").take("S1", "T", {{"c", "cam"}, {"m", "mic"}});
  b.add("S1", segment("v", 0, 4, video("S1", "T", "c"), "g"));
  b.add("S1", segment("a", 0, 4, audio("S1", "T", "m"), "g"));
  b.add("S1", segment("w", 4, 4, video("S1", "T", "c")));
  b.add("S1", segment("l", 4, 2, layout()));
  b.add("S2", segment("x", 0, 3, video("S1", "T", "c")));
  b.add("S2", segment("y", 3, 3, video("S1", "T", "c")));
  struct Case {
    const char* name;
    std::vector<TimelineSelection> selection;
    std::optional<bool> prefers;
    Lines s1;
    Lines s2;
  };
  // Deleting v alone leaves its mate a in place, so w may not move to 0 although the picture track
  // is free. With both gone, w moves from 4 to 0. An absent preference collapses as true does, yet
  // even true closes nothing when just a layout is deleted.
  const Case cases[] = {
      {"part of a group", select({{"S1", "v"}}), std::nullopt, {"a 0+4 cs0", "l 4+2", "w 4+4 cs0"},
       {"x 0+3 cs0", "y 3+3 cs0"}},
      // The layout is on a track of its own, which the clips' cut does not close up.
      {"whole group", select({{"S1", "v"}, {"S1", "a"}}), std::nullopt, {"l 4+2", "w 0+4 cs0"},
       {"x 0+3 cs0", "y 3+3 cs0"}},
      {"only a layout", select({{"S1", "l"}}), true, {"a 0+4 cs0", "v 0+4 cs0", "w 4+4 cs0"},
       {"x 0+3 cs0", "y 3+3 cs0"}},
      {"two scenes", select({{"S1", "w"}, {"S2", "x"}}), std::nullopt, {"a 0+4 cs0", "l 4+2", "v 0+4 cs0"},
       {"y 0+3 cs0"}},
      {"no collapse", select({{"S2", "x"}}), false, {"a 0+4 cs0", "l 4+2", "v 0+4 cs0", "w 4+4 cs0"},
       {"y 3+3 cs0"}},
  };
  for (const Case& c : cases) {
    Harness h(b.build());
    CommandKind::ProjectTimelineDelete d{};
    d.selection = c.selection;
    d.prefers_collapsing = c.prefers;
    h.apply(d);
    // Both scenes are checked in each case, so an edit of one that shifts the other is caught.
    EXPECT_EQ(timeline_text(h.project(), "S1"), c.s1) << c.name;
    EXPECT_EQ(timeline_text(h.project(), "S2"), c.s2) << c.name;
  }
}

// Collapsing edits close only what they removed: a kept segment stays after what stays before
// it, and nothing is moved before the cut or before its scene.
TEST(Collapse, KeptSegmentsStayInTheirScene) {
  // Returns the general CommandKind, so that the table can hold deletes and a trim side by side.
  auto delete_of = [](std::vector<TimelineSelection> s) {
    CommandKind::ProjectTimelineDelete d{};
    d.selection = std::move(s);
    d.prefers_collapsing = true;
    return CommandKind(std::move(d));
  };
  struct Case {
    const char* name;
    ProjectBuilder project;
    CommandKind command;
    Lines expected;
    double length;  // of the scene, as resolved
  };
  // Take 3 at 0, take 1 after it and take 2 after take 1, each a picture and its sound.
  ProjectBuilder takes;
  takes.scene("S1", "a");
  // Clip ids carry the take's name, as in "cT1" and "mT1", which gives each clip a media of its
  // own.
  for (const char* t : {"T1", "T2", "T3"}) takes.take("S1", t, {{std::string("c") + t, "cam"}, {std::string("m") + t, "mic"}});
  auto lay = [&takes](const std::string& t, double start, double duration) {
    takes.add("S1", segment("v" + t, start, duration, video("S1", t, "c" + t), "g" + t));
    takes.add("S1", segment("a" + t, start, duration, audio("S1", t, "m" + t), "g" + t));
  };
  // Laid end to end: T3 until 3.92, T1 until 14.52 and T2 until 18.02 s.
  lay("T3", 0, 3.92);
  lay("T1", 3.92, 10.6);
  lay("T2", 14.52, 3.5);
  // Three neighbouring pieces of one clip; deleting the outer two must bring p2 from 1 to 0 and no
  // further.
  ProjectBuilder pieces;
  pieces.scene("S1", "a").take("S1", "T", {{"c", "cam"}});
  pieces.add("S1", segment("p1", 0, 1, video("S1", "T", "c")));
  pieces.add("S1", segment("p2", 1, 1, video("S1", "T", "c", 1)));
  pieces.add("S1", segment("p3", 2, 1, video("S1", "T", "c", 2)));
  // Sound A1 alone in its group; picture V and sound A2 in another.
  ProjectBuilder mates;
  mates.scene("S1", "a").take("S1", "T", {{"c", "cam"}, {"m", "mic"}});
  mates.add("S1", segment("A1", 0, 3, audio("S1", "T", "m"), "g1"));
  mates.add("S1", segment("V", 0, 3.5, video("S1", "T", "c"), "g2"));
  // A2 starts after the range that is trimmed, while its mate V starts at 0, so the move of one
  // must not drag the other before the scene.
  mates.add("S1", segment("A2", 3.4, 1.8, audio("S1", "T", "m", 5), "g2"));
  CommandKind::ProjectTimelineClipLeftTrim left_trim{};
  // A1 loses its first 0.8 s: it keeps its start at 0 and reads from 0.8 on for 2.2 s. A2 moves
  // from 3.4 to 2.6, V stays at 0, and the scene ends at 2.6 + 1.8 = 4.4 s.
  left_trim.range = range(0, 0.8);
  left_trim.selection = select({{"S1", "A1"}});
  left_trim.collapse = true;
  // In the first case T1 moves back by the 3.92 s removed before it. The 3.5 s of T2 were after it
  // and must not count, or T1 would end up before its scene.
  const Case cases[] = {
      {"the first and the last take deleted", takes,
       delete_of(select({{"S1", "vT3"}, {"S1", "aT3"}, {"S1", "vT2"}, {"S1", "aT2"}})),
       {"aT1 0+10.6 cs0", "vT1 0+10.6 cs0"}, 10.6},
      {"the first and the third piece deleted", pieces, delete_of(select({{"S1", "p1"}, {"S1", "p3"}})),
       {"p2 0+1 cs1"}, 1},
      {"a mate that starts before the trim", mates, CommandKind(CommandKind::ProjectTimelineClipLeftTrim(left_trim)),
       {"A1 0+2.2 cs0.8", "A2 2.6+1.8 cs5", "V 0+3.5 cs0"}, 4.4},
  };
  for (const Case& c : cases) {
    Harness h(c.project.build());
    const Project before = h.project();
    h.apply(c.command);
    EXPECT_EQ(timeline_text(h.project(), "S1"), c.expected) << c.name;
    const auto resolved = store::project::timeline::resolve::resolve(h.project());
    // Compared in ticks, because a sum such as 2.6 + 1.8 need not equal 4.4 as a double. The
    // resolved length also catches a scene that keeps room for segments already deleted.
    EXPECT_EQ(resolved.duration, tavmir_interval_utils::seconds_to_ticks(c.length)) << c.name;
    h.undo();
    EXPECT_EQ(h.project(), before) << c.name;
  }
}

TEST(Move, WithinAndAcrossScenes) {
  // The position is where the earliest of the selected segments is to start.
  auto move = [](TimelinePosition p, std::vector<TimelineSelection> s) {
    CommandKind::ProjectTimelineMove m{};
    m.earliest_position = std::move(p);
    m.selection = std::move(s);
    return m;
  };
  {
    Harness h(two_scenes().build());
    h.apply(move(at(15), select({{"S2", "x"}})));  // within S2: the block starts at 5 s
    EXPECT_EQ(timeline_text(h.project(), "S2"), (Lines{"x 5+10 cs5"}));
  }
  Harness h(two_scenes().build());
  // 12 s is 2 s into S2, so both segments leave S1 and start at 2 there. x stays at 0 even though
  // v now overlaps it.
  const auto patches = h.apply(move(at(12), select({{"S1", "v"}, {"S1", "a"}})));
  // Asserted rather than expected, because the next lines index into the patches. The scene that
  // loses the segments is patched before the one that gains them.
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(std::get<Scope::SceneTimeline>(patches[0].scope.value).value.scene_id, "S1");
  EXPECT_EQ(std::get<Scope::SceneTimeline>(patches[1].scope.value).value.scene_id, "S2");
  // The scene itself stays in the project with an empty timeline.
  EXPECT_TRUE(h.project().scenes.at("S1").timeline.segments.empty());
  EXPECT_EQ(timeline_text(h.project(), "S2"), (Lines{"a 2+10 cs0", "v 2+10 cs0", "x 0+10 cs5"}));

  Harness errors(two_scenes().build());
  // A move needs something to move, so an empty selection is an error here and not a short form
  // for everything, as it is for a cut or a split.
  EXPECT_EQ(errors.failure(move(at(1), {})), "No selection provided for move operation");
  EXPECT_EQ(errors.failure(move(at(1), select({{"S9", "v"}}))), "Scene not found: S9");
  EXPECT_EQ(errors.failure(move(at(1), select({{"S1", "zzz"}}))), "No segments found in scene: S1");
  // The two scenes end at 20 s, so 25 s is past the last of them.
  EXPECT_THAT(errors.failure(move(at(25), select({{"S1", "v"}}))), ::testing::HasSubstr("No scene found in position: "));
  // Before its scene's start a relative position lies in no scene either.
  EXPECT_THAT(errors.failure(move(in("S2", -1), select({{"S2", "x"}}))),
              ::testing::HasSubstr("No scene found in position: "));
}

TEST(Trim, APartlySelectedGroupNeverRipples) {
  ProjectBuilder b;
  b.scene("S1", "a").take("S1", "T", {{"c", "cam"}, {"m", "mic"}});
  b.add("S1", segment("v", 0, 10, video("S1", "T", "c"), "g"));
  b.add("S1", segment("a", 0, 10, audio("S1", "T", "m"), "g"));
  b.add("S1", segment("w", 10, 4, video("S1", "T", "c")));
  auto trim = [](std::vector<TimelineSelection> s) {
    CommandKind::ProjectTimelineClipRightTrim t{};
    // The last 2 s of v and a; w begins exactly where they end.
    t.range = range(8, 10);
    t.selection = std::move(s);
    return t;
  };
  {
    Harness h(b.build());
    h.apply(trim(select({{"S1", "v"}})));
    // a still reaches 10 s, so moving w to 8 would put it out of step with the sound that stays.
    // With both mates trimmed, below, w does move to 8.
    EXPECT_EQ(timeline_text(h.project(), "S1"), (Lines{"a 0+10 cs0", "v 0+8 cs0", "w 10+4 cs0"}));
  }
  Harness h(b.build());
  h.apply(trim(select({{"S1", "v"}, {"S1", "a"}})));
  EXPECT_EQ(timeline_text(h.project(), "S1"), (Lines{"a 0+8 cs0", "v 0+8 cs0", "w 8+4 cs0"}));
}

// The range starts at the edge to be extended, and its length is how much more is wanted: 6 to 8
// asks for 2 s.
CommandKind::ProjectTimelineClipRightUntrim right_untrim(TimelineRange r, std::vector<TimelineSelection> s) {
  CommandKind::ProjectTimelineClipRightUntrim u{};
  u.range = std::move(r);
  u.selection = std::move(s);
  return u;
}

TEST(Untrim, LimitedByTheMediaAndPushingLaterSegments) {
  auto project = [](double media) {
    ProjectBuilder b;
    b.scene("S1", "a").take("S1", "T", {{"c", "cam"}}, media);
    // v reads the media from 4 to 10 s, so the media's length alone decides what is left: nothing
    // of 10 s, one second of 11.
    b.add("S1", segment("v", 0, 6, video("S1", "T", "c", 4)));
    b.add("S1", segment("w", 6, 2, video("S1", "T", "c", 50)));
    return b.build();
  };
  {
    Harness h(project(10));  // 4 s in and 6 s long: nothing left after it
    h.apply(right_untrim(range(6, 8), select({{"S1", "v"}})));
    EXPECT_EQ(timeline_text(h.project(), "S1"), (Lines{"v 0+6 cs4", "w 6+2 cs50"}));
  }
  Harness h(project(11));  // 1 s left
  h.apply(right_untrim(range(6, 8), select({{"S1", "v"}})));
  // w moves by the second that was gained, not by the two that were asked for.
  EXPECT_EQ(timeline_text(h.project(), "S1"), (Lines{"v 0+7 cs4", "w 7+2 cs50"}));

  CommandKind::ProjectTimelineClipLeftUntrim left{};
  // The range ends at w's start of 7 s and asks for 2 s at its head, so its clip start goes back
  // from 50 to 48.
  left.range = range(5, 7);
  left.selection = select({{"S1", "w"}});
  h.apply(left);  // w shows 2 s more at its head and keeps its start; nothing is after it
  EXPECT_EQ(timeline_text(h.project(), "S1"), (Lines{"v 0+7 cs4", "w 7+4 cs48"}));
}

// A clip reads its media from its offset on: an untrim gets no more than the media holds past
// the offset and the segment's clip start, and takes what room there is.
TEST(Untrim, NeverPastTheMediaFromTheClipsOffset) {
  struct Case {
    const char* name;
    double media, offset;
    std::optional<double> clip_duration;
    double clip_start, length;
    Lines expected;
  };
  // The room ends at the media's length less the offset, or at the clip's own length if that is
  // shorter, and the clip start counts against it. 4.001 less 1.462 leaves 2.539; 10 less 1 less 3
  // leaves 6. A clip of 5 s stops at 5, and one said to be 20 s long still stops at 10 less 1 = 9.
  const Case cases[] = {
      {"the whole clip already", 4.001, 1.462, std::nullopt, 0, 2.539, {"far 20+1 cs0", "s 0+2.539 cs0"}},
      {"what room there is", 4.001, 1.462, std::nullopt, 0, 2, {"far 20+1 cs0", "s 0+2.539 cs0"}},
      {"from a clip start", 10, 1, std::nullopt, 3, 5, {"far 20+1 cs0", "s 0+6 cs3"}},
      {"the clip's own length", 10, 0, 5.0, 0, 4, {"far 20+1 cs0", "s 0+5 cs0"}},
      {"a clip longer than its media", 10, 1, 20.0, 0, 8, {"far 20+1 cs0", "s 0+9 cs0"}},
  };
  for (const Case& c : cases) {
    ProjectBuilder b;
    b.scene("S1", "a").take("S1", "T", {{"m", "mic"}, {"c", "cam"}}, c.media, c.clip_duration, c.offset);
    b.add("S1", segment("s", 0, c.length, audio("S1", "T", "m", c.clip_start)));
    // A picture later on keeps the scene long enough for the range asked.
    b.add("S1", segment("far", 20, 1, video("S1", "T", "c")));
    Harness h(b.build());
    // 5 s are asked for in each case, more than there is room for, so the result is the limit
    // itself. The picture "far" stays at 20 while the sound grows.
    h.apply(right_untrim(range(c.length, c.length + 5), select({{"S1", "s"}})));
    EXPECT_EQ(timeline_text(h.project(), "S1"), c.expected) << c.name;
  }
}

TEST(Untrim, SceneAtTheBoundary) {
  // Right untrim with no selection at 10 s works on S1, whose clips end there.
  Harness right(two_scenes().build());
  // Both clips of S1 grow by the full 2 s, as their media goes on to 20 s.
  right.apply(right_untrim(range(10, 12), {}));
  EXPECT_EQ(timeline_text(right.project(), "S1"), (Lines{"a 0+12 cs0", "v 0+12 cs0"}));
  EXPECT_TRUE(right.apply(right_untrim(range(0, 1), {})).empty());  // no scene ends at 0

  // Left untrim ending at 10 s works on S2, which starts there.
  Harness left(two_scenes().build());
  CommandKind::ProjectTimelineClipLeftUntrim l{};
  l.range = range(8, 10);
  l.selection = {};
  // x has 5 s of clip before its head, so it is not the media that stops it but the scene's start
  // at 0.
  l.shift = false;
  left.apply(l);
  // Without the shift the head would start before its scene: it stays.
  EXPECT_EQ(timeline_text(left.project(), "S2"), (Lines{"x 0+10 cs5"}));
  // The order of the range's ends is checked even when the selection is a good one.
  EXPECT_THAT(left.failure(right_untrim(range(12, 11), select({{"S1", "v"}}))),
              ::testing::HasSubstr("Timeline range ends before it starts"));
}

// ---------------------------------------------------------------- layouts and zooms

CommandKind::ProjectTimelineLayoutUpdateForRange layout_range(TimelineRange r, std::optional<LayoutKind> kind,
                                                              std::optional<bool> select = std::nullopt) {
  // Without a layout the command just clears the range and lays nothing. An absent
  // `select_segment` selects the new segment, as true does.
  CommandKind::ProjectTimelineLayoutUpdateForRange c{};
  c.range = std::move(r);
  c.layout = std::move(kind);
  c.select_segment = select;
  return c;
}

TEST(LayoutForRange, CutsTheLayerAndLaysTheNewLayout) {
  // Two layouts that touch at 5 s, so that one case can aim at the boundary between them.
  ProjectBuilder one;
  one.scene("S1", "a").take("S1", "T", {{"c", "cam"}});
  one.add("S1", segment("v", 0, 10, video("S1", "T", "c")));
  one.add("S1", segment("l", 0, 5, layout(camera_fullscreen())));
  one.add("S1", segment("k", 5, 5, layout(camera_fullscreen())));
  ProjectBuilder across = two_scenes();
  across.add("S1", segment("la", 0, 10, layout()));
  across.add("S2", segment("lb", 0, 10, layout()));
  struct Case {
    const char* name;
    ProjectBuilder project;
    CommandKind::ProjectTimelineLayoutUpdateForRange command;
    Lines s1;
    bool selected;
  };
  // A range of 1 to 3 s inside l, which runs from 0 to 5, leaves l with 1 s, puts the new layout
  // (id-2) at 1 and makes the rest a new segment (id-1) from 3 to 5. Clearing 4 to 6 shortens l at
  // its tail and k at its head, and both keep their ids. Across scenes a single layout is laid in
  // the scene where the range starts, and at 8 + 4 it runs on past the 10 s of S1.
  const Case cases[] = {
      {"inside one layout", one, layout_range(range(1, 3), screen_fullscreen()),
       {"id-1 3+2", "id-2 1+2", "k 5+5", "l 0+1", "v 0+10 cs0"}, true},
      {"an instant on a boundary takes the first", one, layout_range(range(5, 5), screen_fullscreen(), false),
       {"id-1 0+5", "k 5+5", "v 0+10 cs0"}, false},
      {"clearing only", one, layout_range(range(4, 6), std::nullopt), {"k 6+4", "l 0+4", "v 0+10 cs0"}, false},
      {"across scenes", across, layout_range(range(8, 12), screen_fullscreen()),
       {"a 0+10 cs0", "id-1 8+4", "la 0+8", "v 0+10 cs0"}, true},
  };
  for (const Case& c : cases) {
    Harness h(c.project.build());
    const Project before = h.project();
    h.apply(c.command);
    const Project after = h.project();
    EXPECT_EQ(timeline_text(after, "S1"), c.s1) << c.name;
    // The new segment becomes the project's selection unless the command declines it or lays
    // nothing. The undo below must restore the old selection as well.
    EXPECT_EQ(!after.timeline_selection.empty(), c.selected) << c.name;
    h.undo();
    EXPECT_EQ(h.project(), before) << c.name;
  }
  Harness h(across.build());
  EXPECT_THAT(h.failure(layout_range(range(12, 8), screen_fullscreen())),
              ::testing::HasSubstr("Timeline range ends before it starts"));
  h.apply(layout_range(range(8, 12), screen_fullscreen()));
  // lb loses the 2 s of the range that fall into S2, and gets no new layout beside it.
  EXPECT_EQ(timeline_text(h.project(), "S2"), (Lines{"lb 2+8", "x 0+10 cs5"}));
  EXPECT_EQ(h.project().timeline_selection, select({{"S1", "id-1"}}));
  // Nothing on the zoom layer: an instant finds no segment and nothing changes.
  CommandKind::ProjectTimelineScreenZoomCreateForRange z{};
  z.range = range(3, 3);
  EXPECT_TRUE(h.apply(z).empty());
  z.range = range(3, 4);
  z.screen_zoom = ScreenZoom{2.0, std::nullopt};
  h.apply(z);
  // The earlier layout command left id-1 selected, so a size of one shows that the zoom's
  // selection replaces the old one and is not added to it.
  EXPECT_EQ(h.project().timeline_selection.size(), 1u);
  EXPECT_NE(h.segment("S1", h.project().timeline_selection.front().segment_id), nullptr);
}

TEST(LayoutForSelection, ChangesOnlySelectedSegmentsOfItsLayer) {
  ProjectBuilder b = two_scenes();
  b.add("S1", segment("l", 0, 5, layout(camera_fullscreen())));
  b.add("S1", segment("z", 0, 5, zoom(1.5)));
  // Replaces the plain zoom with one that has a focus point, so that the test can see whether a
  // change of the factor keeps it.
  b.project.scenes.at("S1").timeline.segments.at("z").kind =
      SceneTimelineSegmentKind{SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{1.5, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Cursor{}}}}};
  Harness h(b.build());
  CommandKind::ProjectTimelineLayoutUpdateForSelection l{};
  // v is a clip and is passed over: a layout change touches no segment of another layer, even a
  // selected one.
  l.selection = select({{"S1", "l"}, {"S1", "v"}});
  l.layout.layout_kind = screen_fullscreen();
  EXPECT_EQ(h.apply(l).size(), 1u);  // S1 alone: S2 holds no selected layout
  EXPECT_EQ(std::get<SceneTimelineSegmentKind::Layout>(h.segment("S1", "l")->kind.value).layout_kind, screen_fullscreen());
  // layout_kind still holds the value from the first command, so this also shows that a reset wins
  // over a value given with it.
  l.layout.reset_layout_kind = true;
  h.apply(l);
  EXPECT_EQ(std::get<SceneTimelineSegmentKind::Layout>(h.segment("S1", "l")->kind.value).layout_kind, std::nullopt);

  CommandKind::ProjectTimelineScreenZoomUpdateForSelection z{};
  z.selection = select({{"S1", "z"}});
  z.screen_zoom.zoom_factor = 3.0;
  z.screen_zoom.reset_zoom_factor = true;  // the reset wins
  h.apply(z);
  // Refers into the harness's own copy of the project, so there must be no other h.segment() while
  // it is in use.
  const auto& zoomed = std::get<SceneTimelineSegmentKind::ScreenZoom>(h.segment("S1", "z")->kind.value).screen_zoom;
  EXPECT_EQ(zoomed->zoom_factor, std::nullopt);
  // Resetting the factor leaves the other half of the zoom as it was.
  EXPECT_EQ(zoomed->focus_point, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Cursor{}});
}

// Four scenes of a camera clip under a layout and a zoom each; S4 holds nothing.
ProjectBuilder four_scenes() {
  ProjectBuilder b;
  b.scene("S1", "a").scene("S2", "b").scene("S3", "c").scene("S4", "d");
  for (const char* scene : {"S1", "S2", "S3"}) {
    // The digit of "S2" goes into the names of its take, clip and segments. Clip ids must differ
    // between scenes, since the media is named after the clip alone.
    const std::string n = std::string(scene).substr(1);
    b.take(scene, "T" + n, {{"c" + n, "cam"}});
    b.add(scene, segment("v" + n, 0, 10, video(scene, "T" + n, "c" + n)));
    b.add(scene, segment("l" + n, 0, 5, layout(camera_fullscreen())));
    b.add(scene, segment("z" + n, 5, 5, zoom(1.5)));
  }
  return b;
}

// An edit on one scene patches that scene alone: nothing for the others on the wire, in its
// undo entry, or (by the patches' scopes) in what the next save compares.
TEST(EditCost, OnlyTheScenesChangedArePatched) {
  // The commands are built before the table because its lambdas capture them by reference; they
  // have to live until the loop has run.
  CommandKind::ProjectTimelineScreenZoomCreateForRange zoom_range{};
  // Positions relative to S2, which starts at 10 s, so this is 16 to 18 s of the project, inside
  // z2.
  zoom_range.range = range(in("S2", 6), in("S2", 8));
  zoom_range.screen_zoom = ScreenZoom{2.0, std::nullopt};
  CommandKind::ProjectTimelineLayoutUpdateForSelection layouts{};
  layouts.selection = select({{"S2", "l2"}});
  layouts.layout.layout_kind = screen_fullscreen();
  CommandKind::ProjectTimelineScreenZoomUpdateForSelection zooms{};
  zooms.selection = select({{"S2", "z2"}});
  zooms.screen_zoom.zoom_factor = 3.0;
  CommandKind::ProjectTimelineSplit split{};
  split.position = in("S2", 2);
  // No segment is named, so the split could reach other scenes; just the position holds it to S2.
  split.selection = std::vector<TimelineSelection>{};
  struct Case {
    const char* name;
    std::function<std::vector<GenericPatch>(Harness&)> apply;
    std::vector<std::string> scopes;
  };
  // The scopes are listed in the order of the patches. Laying a layout or a zoom patches S2 twice,
  // and then the project, whose selection changes; clearing a range lays nothing to select and
  // needs the one patch of S2.
  const Case cases[] = {
      {"layout over a range", [](Harness& h) { return h.apply(layout_range(range(in("S2", 1), in("S2", 3)), screen_fullscreen())); },
       {"S2", "S2", "project"}},
      {"layouts cleared from a range", [](Harness& h) { return h.apply(layout_range(range(in("S2", 1), in("S2", 3)), std::nullopt)); },
       {"S2"}},
      {"zoom over a range", [&](Harness& h) { return h.apply(zoom_range); }, {"S2", "S2", "project"}},
      {"layouts of a selection", [&](Harness& h) { return h.apply(layouts); }, {"S2"}},
      {"zooms of a selection", [&](Harness& h) { return h.apply(zooms); }, {"S2"}},
      {"take deleted", [](Harness& h) { return h.apply(CommandKind::TakeDelete{}, take_scope("S2", "T2")); }, {"S2", "S2"}},
      {"cut inside a scene", [](Harness& h) { return h.apply(cut(range(in("S2", 1), in("S2", 2)), std::vector<TimelineSelection>{})); },
       {"S2", "project"}},
      {"split", [&](Harness& h) { return h.apply(split); }, {"S2"}},
  };
  for (const Case& c : cases) {
    Harness h(four_scenes().build());
    const Project before = h.project();
    const auto patches = c.apply(h);
    std::vector<std::string> scopes;
    for (const GenericPatch& p : patches) {
      // Null for a patch whose scope lies in no scene; those are recorded as "project".
      const std::string* scene = p.scope.scene_id();
      scopes.push_back(scene != nullptr ? *scene : "project");
    }
    EXPECT_EQ(scopes, c.scopes) << c.name;
    // The undo entry keeps one inverse for each patch sent, so an edit that patched untouched
    // scenes would make the history grow as well.
    EXPECT_EQ(h.newest_entry_patches(), patches.size()) << c.name;
    h.undo();
    EXPECT_EQ(h.project(), before) << c.name;
  }
}

// ---------------------------------------------------------------- transcript

Transcription words(const std::vector<std::tuple<std::string, double, double>>& tokens) {
  // The tokens go into a single transcription segment, with times in seconds.
  TranscriptionSegment segment;
  for (const auto& [text, start, end] : tokens) segment.tokens.push_back({text, start, end});
  return Transcription{{segment}};
}

std::vector<std::string> token_texts(const Project& p, const std::string& media) {
  std::vector<std::string> out;
  // Expects a media with a finished transcription: std::get throws for another status, and the
  // optional must hold a value.
  const auto& status = std::get<TranscriptionStatus::Success>(p.medias.at(media).transcription_status->value);
  for (const auto& segment : status.transcription.segments) {
    for (const auto& token : segment.tokens) out.push_back(fmt::format("{}@{}-{}", token.text, token.start, token.end));
  }
  return out;
}

// For cases where the test fixes which words a media gets but not their times. The text is cut at
// the first '@', so the words themselves must not contain one.
std::vector<std::string> token_words(const Project& p, const std::string& media) {
  std::vector<std::string> out;
  for (const std::string& token : token_texts(p, media)) out.push_back(token.substr(0, token.find('@')));
  return out;
}

TEST(TranscriptEdit, SharesTheWordsByDuration) {
  ProjectBuilder b;
  // Three sound clips with a media each; c3 gets no transcription, which the failure near the end
  // relies on.
  b.scene("S1", "a").take("S1", "T", {{"c1", "mic"}, {"c2", "mic"}, {"c3", "mic"}});
  b.add("S1", segment("s1", 0, 2, audio("S1", "T", "c1")));
  b.add("S1", segment("s2", 2, 2, audio("S1", "T", "c2")));
  b.add("S1", segment("s3", 6, 2, audio("S1", "T", "c3")));
  b.project.medias.at("m-c1").transcription_status =
      TranscriptionStatus{TranscriptionStatus::Success{words({{"a", 0, 1}, {"b", 1, 2}})}};
  b.project.medias.at("m-c2").transcription_status =
      TranscriptionStatus{TranscriptionStatus::Success{words({{"c", 0, 1}, {"d", 1, 2}})}};
  auto edit = [](std::string text, std::optional<TimelineRange> r, std::vector<TimelineSelection> s) {
    CommandKind::ProjectTimelineTranscriptionChangeText c{};
    c.new_text = std::move(text);
    c.range = std::move(r);
    c.selection = std::move(s);
    return c;
  };
  {
    Harness h(b.build());
    // Three words go over two segments of 2 s. s1 takes two of them, at 1 s each, and s2 the
    // third, which then fills its whole 2 s; the old tokens are gone.
    h.apply(edit("x y z", range(0, 4), select({{"S1", "s1"}, {"S1", "s2"}})));
    EXPECT_EQ(token_texts(h.project(), "m-c1"), (Lines{"x@0-1", "y@1-2"}));
    EXPECT_EQ(token_texts(h.project(), "m-c2"), (Lines{"z@0-2"}));
  }
  {
    Harness h(b.build());
    // The ideographic space U+3000 parts words just as a plain space does; taken as a letter, it
    // would leave one word for two segments.
    h.apply(edit("x\u3000y", range(0, 4), select({{"S1", "s1"}, {"S1", "s2"}})));
    EXPECT_EQ(token_texts(h.project(), "m-c1"), (Lines{"x@0-2"}));
    EXPECT_EQ(token_texts(h.project(), "m-c2"), (Lines{"y@0-2"}));
  }
  {
    // s2 lies outside the range: it takes no words and is not edited.
    Harness h(b.build());
    // s1 is the one segment that counts, so it takes all three words in its 2 s, and s2 keeps its
    // old tokens with their times.
    h.apply(edit("x y z", range(0, 2), select({{"S1", "s1"}, {"S1", "s2"}})));
    EXPECT_EQ(token_words(h.project(), "m-c1"), (Lines{"x", "y", "z"}));
    EXPECT_EQ(token_texts(h.project(), "m-c2"), (Lines{"c@0-1", "d@1-2"}));
  }
  Harness h(b.build());
  // With nothing selected and no range there is no text to replace, so nothing is patched and no
  // error is raised.
  EXPECT_TRUE(h.apply(edit("x", std::nullopt, {})).empty());
  // s3 is selected and in the range, but its media has no tokens to take durations from.
  EXPECT_EQ(h.failure(edit("x", range(6, 8), select({{"S1", "s3"}}))), "No durations provided");
  // 0.2 to 0.8 s lies wholly inside the token "a", which runs from 0 to 1, so no token starts or
  // ends within the range to mark where the new text goes.
  EXPECT_EQ(h.failure(edit("x", range(0.2, 0.8), select({{"S1", "s1"}}))), "Unable to find transcription injection point");
}

}  // namespace editing_timeline_test
}  // namespace editing_test
