/*
 * Builds small projects with ProjectBuilder, resolves them and compares the timeline with spans,
 * layers, layouts, track numbers and log messages worked out by hand. Times go in as seconds and
 * come out as Ticks, 10000 to the second. Small helpers reduce a timeline to plain ids and spans
 * that compare by value. A timeline points back into the project it was resolved from, so the
 * builder has to outlive it. A log capture has to exist before resolve runs to see its warnings.
 * The last test replaces fixed numbers by 300 random projects and checks rules that hold for all
 * of them.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tavmir_test_log/capture.hpp"
#include "model_builder.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/media_times.hpp"
#include "tavmir_store/store/project/timeline/resolve.hpp"

namespace resolve_test {

using namespace tavmir_store::store::project::timeline::resolve;
using namespace test_model;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr auto kCamera = VideoContentKind::Camera;
constexpr auto kScreen = VideoContentKind::Screen;
constexpr auto kMicrophone = AudioContentKind::Microphone;

// Seconds from the start of the timeline: absolute(1) is tick 10000.
TimelinePosition absolute(double seconds) { return TimelinePosition::Absolute{seconds}; }
// Seconds from the start of the scene with this id: with a scene starting at tick 105000, 1 is
// tick 115000. The id is not checked here, so tests can name scenes that do not exist.
TimelinePosition relative(const std::string& scene, double seconds) {
  return TimelinePosition::Relative{scene, seconds};
}

// Start and end in ticks. The stream operator makes googletest print the numbers when a comparison
// fails.
struct Span {
  Ticks start;
  Ticks end;
  friend bool operator==(const Span&, const Span&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Span& s) {
    return out << "[" << s.start << ", " << s.end << "]";
  }
};

std::vector<Span> scene_spans(const ResolvedTimeline& timeline) {
  std::vector<Span> spans;
  for (const auto& scene : timeline.scenes) spans.push_back({scene.start, scene.end});
  return spans;
}

// Segment ids of each layer under a key.
template <typename Layers, typename Key>
std::vector<std::vector<std::string>> layer_ids(const Layers& layers, const Key& key) {
  std::vector<std::vector<std::string>> ids;
  const auto found = layers.find(key);
  // A key without layers gives an empty list, so a wrong key shows up as a failed comparison
  // instead of an exception.
  if (found == layers.end()) return ids;
  for (const Layer& layer : found->second) {
    // The reference is used up before the next emplace_back, which may move the inner vectors.
    auto& out = ids.emplace_back();
    for (const AbsoluteSegment& segment : layer) out.push_back(segment.segment->id);
  }
  return ids;
}

// A layout reduced to what can be compared by value. The model is the id of the layout segment it
// came from, and is empty for a layout derived from the clips.
struct LayoutView {
  Span span;
  std::optional<LayoutKind> kind;
  std::optional<std::string> model;
  friend bool operator==(const LayoutView&, const LayoutView&) = default;
  friend std::ostream& operator<<(std::ostream& out, const LayoutView& v) {
    // The text says whether there is a kind, not which one.
    return out << v.span << (v.kind ? " with layout" : " without layout") << " model " << v.model.value_or("-");
  }
};

std::vector<LayoutView> layouts_of(const ResolvedTimeline& timeline) {
  std::vector<LayoutView> views;
  for (const auto& layout : timeline.layouts) {
    // A derived layout has a null model pointer, which must not be followed for its id.
    views.push_back({{layout.absolute_start_time, layout.absolute_end_time},
                     layout.kind,
                     layout.model ? std::optional<std::string>(layout.model->id) : std::nullopt});
  }
  return views;
}

// The track number of a segment, or nothing if it has none; that is how the tests see that a clip
// or layout was left out.
std::optional<std::uint32_t> track_of(const ResolvedTimeline& timeline, std::string_view id) {
  const auto found = timeline.segment_tracks.find(id);
  if (found == timeline.segment_tracks.end()) return std::nullopt;
  return found->second;
}

// With a duration of 0, absolute positions are held at 0, but a relative one has no scene to count
// from and throws, naming the id it missed.
TEST(Resolve, ProjectWithoutScenes) {
  const Project project;
  const ResolvedTimeline timeline = resolve(project);
  EXPECT_TRUE(timeline.scenes.empty());
  EXPECT_TRUE(timeline.layouts.empty());
  EXPECT_TRUE(timeline.screen_zooms.empty());
  EXPECT_TRUE(timeline.video_layers.empty());
  EXPECT_TRUE(timeline.audio_layers.empty());
  EXPECT_TRUE(timeline.segment_tracks.empty());
  EXPECT_EQ(timeline.duration, 0);
  EXPECT_EQ(timeline.absolute_time(absolute(0)), 0);
  EXPECT_EQ(timeline.absolute_time(absolute(12)), 0);
  try {
    timeline.absolute_time(relative("s1", 1));
    FAIL() << "no error";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Scene not found s1");
  }
}

// The first scene lasts 10.5 s, the end of its clip. The second has a layout but no clip and so
// gets the fixed 3 s, not the layout's 1 s: ticks 0 to 105000 and 105000 to 135000. The builder is
// declared before the timeline, so that it is destroyed after the timeline that points into its
// project.
class TwoScenes : public ::testing::Test {
 protected:
  TwoScenes() {
    ProjectBuilder::video(builder_.scene("first", "Aaaa"), "v", 0, 10.5, kScreen);
    ProjectBuilder::layout(builder_.scene("second", "Baaa"), "l", 0, 1, screen_fullscreen(0));
    timeline_ = resolve(builder_.project());
  }
  ProjectBuilder builder_;
  ResolvedTimeline timeline_;
};

TEST_F(TwoScenes, ScenesLieEndToEnd) {
  EXPECT_EQ(scene_spans(timeline_), (std::vector<Span>{{0, 105000}, {105000, 135000}}));
  EXPECT_EQ(timeline_.duration, 135000);
  EXPECT_EQ(timeline_.scenes[1].scene->id, "second");
}

TEST_F(TwoScenes, AbsoluteTimesAreClampedToTheEnd) {
  // 20 s would be tick 200000, and 5 s into the second scene 105000 + 50000 = 155000; both are cut
  // to the duration, 135000.
  EXPECT_EQ(timeline_.absolute_time(absolute(20)), 135000);
  EXPECT_EQ(timeline_.absolute_time(relative("second", 1)), 115000);
  EXPECT_EQ(timeline_.absolute_time(relative("second", 5)), 135000);
  // No lower bound.
  EXPECT_EQ(timeline_.absolute_time(absolute(-2)), -20000);
  // 105000 - 10000 lies in the first scene: a relative position is not held within the scene it
  // names.
  EXPECT_EQ(timeline_.absolute_time(relative("second", -1)), 95000);
  EXPECT_EQ(timeline_.absolute_range({absolute(1), relative("second", 0), std::nullopt}), std::make_pair(Ticks{10000}, Ticks{105000}));
  // The start's error comes first.
  try {
    // Neither scene exists, so the id in the error tells which end was resolved first.
    timeline_.absolute_range({relative("a", 0), relative("b", 0), std::nullopt});
    FAIL() << "no error";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Scene not found a");
  }
}

// scene_at gives a scene and a time that belong together: the time counts from the start of the
// scene found, or from the start of the timeline if an absolute position hits none. The boundary
// rule decides what happens to a position exactly on a scene's start or end.
TEST_F(TwoScenes, SceneAtFollowsTheBoundaryRule) {
  struct Case {
    TimelinePosition position;
    SceneBoundary boundary;
    // Null where no scene is expected.
    const char* scene;
    Ticks time;
  };
  // Tick 105000 ends the first scene and starts the second. Counting starts picks the second at
  // time 0, counting ends picks the first at 105000, counting both picks the earlier scene, and
  // counting neither finds none. At 13.5 s the end rule gives the second scene at 135000 - 105000
  // = 30000. A relative position names its scene itself: 99 s stays 990000, though the scene lasts
  // 3 s and no boundary counts.
  const Case cases[] = {
      {absolute(10.5), SceneBoundary::StartInclusive, "second", 0},
      {absolute(10.5), SceneBoundary::EndInclusive, "first", 105000},
      {absolute(10.5), SceneBoundary::BothInclusive, "first", 105000},
      {absolute(10.5), SceneBoundary::Exclusive, nullptr, 105000},
      {absolute(13.5), SceneBoundary::StartInclusive, nullptr, 135000},
      {absolute(13.5), SceneBoundary::EndInclusive, "second", 30000},
      {absolute(0), SceneBoundary::EndInclusive, nullptr, 0},
      {absolute(0), SceneBoundary::StartInclusive, "first", 0},
      {absolute(-1), SceneBoundary::BothInclusive, nullptr, -10000},
      {relative("second", 99), SceneBoundary::Exclusive, "second", 990000},
  };
  for (const Case& c : cases) {
    const auto [scene, time] = timeline_.scene_at(c.position, c.boundary);
    if (c.scene == nullptr) {
      EXPECT_EQ(scene, nullptr);
    } else {
      // Stops the test here on null, before the scene is read.
      ASSERT_NE(scene, nullptr);
      EXPECT_EQ(scene->scene->id, c.scene);
    }
    EXPECT_EQ(time, c.time);
  }
  // An unknown scene gives null here, where absolute_time throws.
  EXPECT_EQ(timeline_.scene_at(relative("third", 1), SceneBoundary::BothInclusive).first, nullptr);
}

TEST_F(TwoScenes, ScenesTouchingARange) {
  auto ids = [](const std::vector<const ResolvedScene*>& scenes) {
    std::vector<std::string> out;
    for (const auto* s : scenes) out.push_back(s->scene->id);
    return out;
  };
  // Ends at tick 105000, exactly where the second scene starts; meeting at a boundary does not
  // count as touching.
  const TimelineRange first_span{absolute(0), absolute(10.5), std::nullopt};
  EXPECT_THAT(ids(timeline_.scenes_touching(first_span, {})), ElementsAre("first"));
  // The pairs of scene id and segment id add their scenes even outside the range. Two pairs name
  // the second scene, yet it comes out once, and that no segment x exists does not matter.
  EXPECT_THAT(ids(timeline_.scenes_touching(first_span, {{"second", "l"}, {"second", "x"}})),
              ElementsAre("first", "second"));
  // Ticks 100000 to 110000 reach 5000 ticks into each of the two scenes.
  EXPECT_THAT(ids(timeline_.scenes_touching({absolute(10), relative("second", 0.5), std::nullopt}, {})),
              ElementsAre("first", "second"));
  EXPECT_THROW(timeline_.scenes_touching({absolute(0), relative("nope", 0), std::nullopt}, {}), tavmir::Error);
}

// A scene lasts until its latest clip end, never less than 0, or 3 s if it has no clip at all.
// Having clips that give no length is not the same as having none: a comes out empty, b 3 s long.
TEST(Resolve, SceneLength) {
  ProjectBuilder builder;
  // Clips that end at or before 0, or whose end is not a number: length 0.
  Scene& empty_clips = builder.scene("a", "Aaaa");
  // -5 + 5 ends exactly at 0.
  ProjectBuilder::video(empty_clips, "v1", -5, 5, kScreen);
  ProjectBuilder::audio(empty_clips, "a1", std::nan(""), 2, kMicrophone);
  // Infinity plus minus infinity is not a number either.
  ProjectBuilder::audio(empty_clips, "a2", std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), kMicrophone);
  // No clip at all: 3 s, whatever the layouts and zooms say.
  Scene& no_clips = builder.scene("b", "Baaa");
  ProjectBuilder::layout(no_clips, "l", 0, 50, std::nullopt);
  ProjectBuilder::zoom(no_clips, "z", 0, 60);
  // Layouts and zooms never lengthen a scene; the latest clip end does.
  Scene& clips = builder.scene("c", "Caaa");
  ProjectBuilder::video(clips, "v2", 1, 2, kCamera);
  // Ends at 0.5 + 3.25 = 3.75 s, after v2 at 3 s, so the scene takes 37500 ticks, from 30000 to
  // 67500.
  ProjectBuilder::audio(clips, "a3", 0.5, 3.25, kMicrophone);
  ProjectBuilder::zoom(clips, "z2", 0, 60);
  tavmir_test_log::Capture capture;  // the layout of v1 lies before every scene
  const ResolvedTimeline timeline = resolve(builder.project());
  EXPECT_EQ(scene_spans(timeline), (std::vector<Span>{{0, 0}, {0, 30000}, {30000, 67500}}));
  // The empty scene starts and ends at 0, so no position lies at or after its start and before its
  // end; tick 0 goes to the next scene.
  EXPECT_EQ(timeline.scene_at(absolute(0), SceneBoundary::StartInclusive).first->scene->id, "b");
}

TEST(Resolve, BoundariesComeFromTheRunningSumOfSeconds) {
  ProjectBuilder builder;
  // 0.00015 s is 1.5 ticks: summing converted lengths would drift, the running sum does not.
  for (int i = 0; i < 10; ++i) {
    ProjectBuilder::audio(builder.scene("s" + std::to_string(i), "A" + std::to_string(i) + "aa"), "a", 0, 0.00015,
                          kMicrophone);
  }
  const ResolvedTimeline timeline = resolve(builder.project());
  // Ten times 0.00015 s is 0.0015 s, which is 15 ticks. Rounding each 1.5 first would give 10 or
  // 20.
  EXPECT_EQ(timeline.duration, 15);
  // Rounding must leave neither a gap nor an overlap between neighbours.
  for (std::size_t i = 1; i < timeline.scenes.size(); ++i) EXPECT_EQ(timeline.scenes[i].start, timeline.scenes[i - 1].end);
}

// Within one kind the clips are sorted, then each goes to the lowest layer where it overlaps
// nothing placed so far.
TEST(Resolve, ClipsStackIntoLayers) {
  ProjectBuilder builder;
  Scene& scene = builder.scene("s", "Oaaa");
  // Touching clips share a layer; a one-tick overlap does not.
  ProjectBuilder::video(scene, "a", 0, 10, kScreen);
  ProjectBuilder::video(scene, "b", 10, 10, kScreen);
  // Starts at tick 199999 while b ends at 200000, so it moves up to layer 1.
  ProjectBuilder::video(scene, "c", 19.9999, 5, kScreen);
  // `order` sorts before `start`.
  ProjectBuilder::video(scene, "d", 5, 5, kCamera, 0);
  // Starts before d, but its order 1 comes after d's 0. So d takes layer 0 with 5 to 10 s, and e,
  // from 0 to 8 s, has to go above it; sorted by start alone they would swap.
  ProjectBuilder::video(scene, "e", 0, 8, kCamera, 1);
  // A clip without a kind has a key of its own.
  ProjectBuilder::video(scene, "f", 0, 1, std::nullopt);
  // Like f it has no kind, but video and audio layers are kept apart, so the two do not meet.
  ProjectBuilder::audio(scene, "g", 0, 1, std::nullopt);
  ProjectBuilder::audio(scene, "h", 0, 1, kMicrophone);
  const ResolvedTimeline timeline = resolve(builder.project());
  using Ids = std::vector<std::vector<std::string>>;
  EXPECT_EQ(layer_ids(timeline.video_layers, std::optional(kScreen)), (Ids{{"a", "b"}, {"c"}}));
  EXPECT_EQ(layer_ids(timeline.video_layers, std::optional(kCamera)), (Ids{{"d"}, {"e"}}));
  EXPECT_EQ(layer_ids(timeline.video_layers, std::optional<VideoContentKind>()), (Ids{{"f"}}));
  EXPECT_EQ(layer_ids(timeline.audio_layers, std::optional<AudioContentKind>()), (Ids{{"g"}}));
  EXPECT_EQ(layer_ids(timeline.audio_layers, std::optional(kMicrophone)), (Ids{{"h"}}));
  // The one clip of the second screen layer, which is c: 19.9999 s to 24.9999 s.
  const auto& c = timeline.video_layers.at(kScreen)[1][0];
  EXPECT_EQ(c.absolute_start_time, 199999);
  EXPECT_EQ(c.absolute_end_time, 249999);
  EXPECT_EQ(c.scene->id, "s");
}

// An ordinary less-than finds -0 equal to +0 and puts not-a-number neither before nor after
// anything, so it would not give a definite order for these four.
TEST(Resolve, SortsStartsInTotalOrder) {
  ProjectBuilder builder;
  Scene& scene = builder.scene("s", "Oaaa");
  // All at tick 0 with zero length, so all share layer 0 in sort order: -0 before +0, a
  // negative not-a-number first and a positive one last.
  ProjectBuilder::video(scene, "1-pos-zero", 0.0, 0, kScreen);
  ProjectBuilder::video(scene, "2-neg-zero", -0.0, 0, kScreen);
  ProjectBuilder::video(scene, "3-nan", std::nan(""), 0, kScreen);
  // The minus changes just the sign bit, which the total order takes into account.
  ProjectBuilder::video(scene, "4-neg-nan", -std::nan(""), 0, kScreen);
  const ResolvedTimeline timeline = resolve(builder.project());
  EXPECT_EQ(layer_ids(timeline.video_layers, std::optional(kScreen)),
            (std::vector<std::vector<std::string>>{{"4-neg-nan", "2-neg-zero", "1-pos-zero", "3-nan"}}));
}

// Clips with the same span all overlap each other, so each needs a layer of its own. There are 30
// layers to a kind, and the 31st clip finds none.
TEST(Resolve, AClipWithNoFreeLayerIsLeftOutAndLogged) {
  ProjectBuilder builder;
  Scene& scene = builder.scene("s", "Oaaa");
  for (int i = 0; i < 31; ++i) {
    // Counting from 100 keeps the ids equally long, so their order as text is that of the numbers
    // and v130 is last in both.
    ProjectBuilder::video(scene, "v" + std::to_string(100 + i), 0, 10, kCamera);
  }
  tavmir_test_log::Capture capture;
  const ResolvedTimeline timeline = resolve(builder.project());
  const auto& layers = timeline.video_layers.at(kCamera);
  ASSERT_EQ(layers.size(), 30u);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    ASSERT_EQ(layers[i].size(), 1u);
    EXPECT_EQ(layers[i][0].segment->id, "v" + std::to_string(100 + i));
    // Track numbers start at 1 and the camera layers are the first tracks here, so layer 0 is
    // track 1.
    EXPECT_EQ(track_of(timeline, layers[i][0].segment->id), i + 1);
  }
  EXPECT_EQ(track_of(timeline, "v130"), std::nullopt);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, tavmir_log::Level::Warn);
  EXPECT_EQ(capture.records()[0].target, "tavmir_store::store::project::timeline::resolve");
  EXPECT_EQ(capture.records()[0].message,
            "Segment v130 of scene s overlaps a segment in each of the 30 layers of its kind and is left out of the "
            "timeline: 0 (0s) to 100000 (10s)");
}

// The layout changes where a clip starts or ends. The camera is visible from 2 to 6 s, which cuts
// the 10 s of screen at ticks 20000 and 60000.
TEST(Resolve, DerivedLayoutsFollowTheVisibleLayers) {
  ProjectBuilder builder;
  Scene& scene = builder.scene("s", "Oaaa");
  ProjectBuilder::video(scene, "screen", 0, 10, kScreen);
  ProjectBuilder::video(scene, "camera", 2, 4, kCamera);
  const ResolvedTimeline timeline = resolve(builder.project());
  EXPECT_THAT(layouts_of(timeline), ElementsAre(LayoutView{{0, 20000}, screen_fullscreen(0), std::nullopt},
                                                LayoutView{{20000, 60000}, screen_with_camera(0, 0), std::nullopt},
                                                LayoutView{{60000, 100000}, screen_fullscreen(0), std::nullopt}));
  for (const auto& layout : timeline.layouts) EXPECT_EQ(layout.scene->id, "s");
}

// c1 overlaps c0 and lies on camera layer 1, so it is the camera shown until it ends at 4 s. From
// there c0 on layer 0 is the highest camera, together with the screen clip that starts at that
// moment.
TEST(Resolve, DerivedLayoutsUseTheHighestLayerOfEachKind) {
  ProjectBuilder builder;
  Scene& scene = builder.scene("s", "Oaaa");
  ProjectBuilder::video(scene, "c0", 0, 10, kCamera);
  ProjectBuilder::video(scene, "c1", 0, 4, kCamera);
  // Visible all along, but a clip without a kind takes no part in choosing the layout.
  ProjectBuilder::video(scene, "unknown", 0, 10, std::nullopt);
  ProjectBuilder::video(scene, "s0", 4, 6, kScreen);
  const ResolvedTimeline timeline = resolve(builder.project());
  EXPECT_THAT(layouts_of(timeline), ElementsAre(LayoutView{{0, 40000}, camera_fullscreen(1), std::nullopt},
                                                LayoutView{{40000, 100000}, screen_with_camera(0, 0), std::nullopt}));
  // Only clips of no kind: regions without a layout.
  ProjectBuilder only_unknown;
  // The stretch from 1 to 3 s is still listed, with an empty kind, instead of being skipped.
  ProjectBuilder::video(only_unknown.scene("s", "Oaaa"), "u", 1, 2, std::nullopt);
  EXPECT_THAT(layouts_of(resolve(only_unknown.project())), ElementsAre(LayoutView{{10000, 30000}, std::nullopt, std::nullopt}));
}

TEST(Resolve, ShortLayoutsMergeIntoThePreviousOne) {
  {
    // The 0.1 s gap between two screen clips has no layout and is merged away.
    ProjectBuilder builder;
    Scene& scene = builder.scene("s", "Oaaa");
    ProjectBuilder::video(scene, "a", 0, 5, kScreen);
    // Nothing is visible from 5 to 5.1 s. These 1000 ticks go to the layout before them, which
    // then ends at 51000; the equal layout after it remains an entry of its own.
    ProjectBuilder::video(scene, "b", 5.1, 3.9, kScreen);
    EXPECT_THAT(layouts_of(resolve(builder.project())),
                ElementsAre(LayoutView{{0, 51000}, screen_fullscreen(0), std::nullopt},
                            LayoutView{{51000, 90000}, screen_fullscreen(0), std::nullopt}));
  }
  {
    // Exactly 0.2 s is merged; 2001 ticks stays; a short layout at the very start stays.
    ProjectBuilder builder;
    Scene& scene = builder.scene("s", "Oaaa");
    // 1000 ticks is short enough to merge, but there is no layout before it to take them.
    ProjectBuilder::video(scene, "camera-short", 0, 0.1, kCamera);
    ProjectBuilder::video(scene, "screen", 0, 10, kScreen);
    // Ticks 20000 to 22000, exactly at the limit of 2000: the layout that began at 1000 now ends
    // at 22000, and the next one starts there.
    ProjectBuilder::video(scene, "camera-a", 2, 0.2, kCamera);
    // 2001 ticks, one over the limit.
    ProjectBuilder::video(scene, "camera-b", 5, 0.2001, kCamera);
    EXPECT_THAT(layouts_of(resolve(builder.project())),
                ElementsAre(LayoutView{{0, 1000}, screen_with_camera(0, 0), std::nullopt},
                            LayoutView{{1000, 22000}, screen_fullscreen(0), std::nullopt},
                            LayoutView{{22000, 50000}, screen_fullscreen(0), std::nullopt},
                            LayoutView{{50000, 52001}, screen_with_camera(0, 0), std::nullopt},
                            LayoutView{{52001, 100000}, screen_fullscreen(0), std::nullopt}));
  }
}

// An explicit layout cuts its span out of the derived one, which continues after it: 0 to 2 s
// derived, 2 to 4 s explicit, then derived again.
TEST(Resolve, ExplicitLayoutsWinOverDerivedOnes) {
  // The kind is taken over as it stands: camera layer 3 does not exist in this scene, and an empty
  // kind still wins and leaves its span without a layout.
  for (const std::optional<LayoutKind>& kind : {std::optional(camera_fullscreen(3)), std::optional<LayoutKind>()}) {
    ProjectBuilder builder;
    Scene& scene = builder.scene("s", "Oaaa");
    ProjectBuilder::video(scene, "screen", 0, 10, kScreen);
    ProjectBuilder::layout(scene, "explicit", 2, 2, kind);
    const ResolvedTimeline timeline = resolve(builder.project());
    EXPECT_THAT(layouts_of(timeline), ElementsAre(LayoutView{{0, 20000}, screen_fullscreen(0), std::nullopt},
                                                  LayoutView{{20000, 40000}, kind, "explicit"},
                                                  LayoutView{{40000, 100000}, screen_fullscreen(0), std::nullopt}));
    // The model is the project's own segment, not a copy of it.
    EXPECT_EQ(timeline.layouts[1].model, &scene.timeline.segments.at("explicit"));
  }
}

TEST(Resolve, LayoutOutsideEveryScene) {
  ProjectBuilder builder;
  Scene& scene = builder.scene("s", "Oaaa");
  ProjectBuilder::video(scene, "screen", 0, 10, kScreen);
  // Lasts from tick -10000 to -5000, before the first scene, so no scene holds its start. It is
  // dropped with a warning and gets no track number.
  ProjectBuilder::layout(scene, "early", -1, 0.5, camera_fullscreen(0));
  tavmir_test_log::Capture capture;
  const ResolvedTimeline timeline = resolve(builder.project());
  EXPECT_THAT(layouts_of(timeline), ElementsAre(LayoutView{{0, 100000}, screen_fullscreen(0), std::nullopt}));
  EXPECT_EQ(track_of(timeline, "early"), std::nullopt);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].target, "tavmir_store::store::project::timeline::resolve");
  // The message contains the debug text of the whole segment, so a change to the segment's fields
  // or to how they print has to be repeated here.
  EXPECT_EQ(capture.records()[0].message,
            "Layout segment not associated with any scene: AbsoluteLayoutSegment { model: "
            "Some(SceneTimelineSegment { id: \"early\", start: -1.0, duration: 0.5, kind: Layout { layout_kind: "
            "Some(CameraFullscreen { camera_source: Some(LayoutSource { content_kind: Some(Camera), layer_index: 0 "
            "}) }) }, edited: false, group: None, order: 0, created_at: 0.0 }), kind: Some(CameraFullscreen { "
            "camera_source: Some(LayoutSource { content_kind: Some(Camera), layer_index: 0 }) }), "
            "absolute_start_time: -10000 (-1s), absolute_end_time: -5000 (-0.5s) }");
}

// Tracks are numbered from 1: the video layers, the audio layers, then one track for all layouts
// and one for all zooms. The numbers hold for the whole timeline, so screen clips on layer 0 of
// both scenes share track 2.
TEST(Resolve, TrackNumbers) {
  ProjectBuilder builder;
  Scene& first = builder.scene("a", "Aaaa");
  ProjectBuilder::video(first, "camera", 0, 5, kCamera);
  ProjectBuilder::video(first, "screen", 0, 5, kScreen);
  ProjectBuilder::audio(first, "mic", 0, 5, kMicrophone);
  ProjectBuilder::layout(first, "layout", 1, 2, screen_fullscreen(0));
  Scene& second = builder.scene("b", "Baaa");
  ProjectBuilder::zoom(second, "zoom", 0, 1);
  ProjectBuilder::video(second, "screen-2", 0, 5, kScreen);
  ResolvedTimeline timeline = resolve(builder.project());
  EXPECT_THAT(timeline.segment_tracks, ElementsAre(Pair("camera", 1), Pair("layout", 4), Pair("mic", 3),
                                                   Pair("screen", 2), Pair("screen-2", 2), Pair("zoom", 5)));
  ASSERT_EQ(timeline.screen_zooms.size(), 1u);
  // The zoom starts at 0 in its own scene, which begins after the 5 s of the first.
  EXPECT_EQ(timeline.screen_zooms[0].absolute_start_time, 50000);
  EXPECT_EQ(timeline.screen_zooms[0].scene->id, "b");

  // A video clip without a kind opens a layer that comes before camera and screen. It takes track
  // 1 and moves all the others up by one, the audio, layout and zoom tracks included.
  ProjectBuilder::video(first, "unknown", 0, 5, std::nullopt);
  // A timeline does not follow later changes to the project, so it has to be resolved again.
  timeline = resolve(builder.project());
  EXPECT_THAT(timeline.segment_tracks, ElementsAre(Pair("camera", 2), Pair("layout", 5), Pair("mic", 4),
                                                   Pair("screen", 3), Pair("screen-2", 3), Pair("unknown", 1),
                                                   Pair("zoom", 6)));

  // Without video or audio layers the numbering begins with the layouts, and a layout without a
  // kind still gets its track.
  ProjectBuilder no_layers;
  Scene& bare = no_layers.scene("a", "Aaaa");
  ProjectBuilder::layout(bare, "layout", 0, 1, std::nullopt);
  ProjectBuilder::zoom(bare, "zoom", 0, 1);
  EXPECT_THAT(resolve(no_layers.project()).segment_tracks, ElementsAre(Pair("layout", 1), Pair("zoom", 2)));
}

// layers() gives one track per layer in the order of the track numbers, whatever the order in
// which the clips were added: camera, screen, microphone. The camera clips, 0 to 2 s and 3 to 5 s,
// do not overlap and share one track.
TEST(Resolve, TracksAndItems) {
  ProjectBuilder builder;
  Scene& scene = builder.scene("a", "Aaaa");
  ProjectBuilder::audio(scene, "mic", 0, 5, kMicrophone);
  ProjectBuilder::video(scene, "screen", 0, 5, kScreen);
  ProjectBuilder::video(scene, "camera-1", 0, 2, kCamera);
  ProjectBuilder::video(scene, "camera-2", 3, 2, kCamera);
  const ResolvedTimeline timeline = resolve(builder.project());
  const auto tracks = timeline.layers();
  ASSERT_EQ(tracks.size(), 3u);
  auto ids = [](const ResolvedTrack& track) {
    std::vector<std::string> out;
    for (const TrackItem& item : track.items()) {
      std::visit(
          [&out](const auto& i) {
            // Layout items need a branch of their own: their model can be null, and they have no
            // inner segment as the other items do.
            if constexpr (std::is_same_v<std::decay_t<decltype(i)>, TrackItem::Layout>) {
              out.push_back(i.segment->model ? i.segment->model->id : "-");
            } else {
              out.push_back(i.segment->segment->id);
            }
          },
          item.value);
    }
    return out;
  };
  EXPECT_TRUE(std::holds_alternative<ResolvedTrack::Video>(tracks[0].value));
  EXPECT_THAT(ids(tracks[0]), ElementsAre("camera-1", "camera-2"));
  EXPECT_THAT(ids(tracks[1]), ElementsAre("screen"));
  EXPECT_TRUE(std::holds_alternative<ResolvedTrack::Audio>(tracks[2].value));
  EXPECT_TRUE(std::holds_alternative<TrackItem::Audio>(tracks[2].items()[0].value));
  // layers() does not list the layouts, so their track is made by hand. It holds a pointer to the
  // timeline's own list, which has to stay alive while the track is used.
  const ResolvedTrack layouts{ResolvedTrack::Layout{&timeline.layouts}};
  EXPECT_EQ(layouts.items().size(), timeline.layouts.size());
  EXPECT_TRUE(std::holds_alternative<TrackItem::Layout>(layouts.items()[0].value));
}

// Starts and durations that no recording can have, whatever put them in the store (a
// service, a page, a project file): their segments lie at their start held within the
// bounds, without a length, and lengthen no scene, so the timeline lasts what can play.
TEST(Resolve, ImpossibleTimesGiveASegmentNoLength) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* id;
    double start;
    double duration;
  };
  // Each case breaks one limit: a length below zero, a length or start far beyond the bound on
  // either side, one that is infinite or not a number, and a length just one second over the
  // bound.
  const Case cases[] = {{"negative", 2, -5},       {"huge", 0, 1e300},        {"far", 1e300, 1},
                        {"before", -1e300, 1},      {"endless", 0, inf},       {"unknown-start", std::nan(""), 1},
                        {"unknown-length", 1, std::nan("")}, {"too-long", 0, kMaxMediaSeconds + 1}};
  ProjectBuilder builder;
  Scene& first = builder.scene("a", "Aaaa");
  ProjectBuilder::video(first, "real", 0, 10, kScreen);
  for (const Case& c : cases) {
    // The same times go in as video, audio, zoom and layout, since each of these is resolved to
    // ticks.
    ProjectBuilder::video(first, std::string("video-") + c.id, c.start, c.duration, kCamera);
    ProjectBuilder::audio(first, std::string("audio-") + c.id, c.start, c.duration, kMicrophone);
    ProjectBuilder::zoom(first, std::string("zoom-") + c.id, c.start, c.duration);
    ProjectBuilder::layout(first, std::string("layout-") + c.id, c.start, c.duration, std::nullopt);
  }
  // Ends 2 s into the second scene. With the first scene held at the 10 s of its real clip, the
  // timeline ends at 120000.
  ProjectBuilder::video(builder.scene("b", "Baaa"), "after", 1, 1, kScreen);
  tavmir_test_log::Capture capture;  // layouts outside every scene are logged
  const ResolvedTimeline timeline = resolve(builder.project());

  EXPECT_EQ(scene_spans(timeline), (std::vector<Span>{{0, 100000}, {100000, 120000}}));
  EXPECT_EQ(timeline.duration, 120000);
  // The cast comes first, so the multiplication is done in whole ticks and not in floating point.
  constexpr Ticks kBound = static_cast<Ticks>(kMaxMediaSeconds) * 10000;
  auto expect_no_length = [&](const AbsoluteSegment& s) {
    const std::string& id = s.segment->id;
    if (id == "real" || id == "after") return;
    EXPECT_EQ(s.absolute_end_time, s.absolute_start_time) << id;
    // The scene of these segments starts at 0, so their absolute start is also their start in the
    // scene and can be compared with the bound directly.
    EXPECT_LE(std::abs(s.absolute_start_time), kBound) << id;
  };
  for (const auto& [key, layers] : timeline.video_layers) {
    for (const Layer& layer : layers) std::for_each(layer.begin(), layer.end(), expect_no_length);
  }
  for (const auto& [key, layers] : timeline.audio_layers) {
    for (const Layer& layer : layers) std::for_each(layer.begin(), layer.end(), expect_no_length);
  }
  std::for_each(timeline.screen_zooms.begin(), timeline.screen_zooms.end(), expect_no_length);
  // Zooms with impossible times are kept, without a length, and not dropped.
  EXPECT_EQ(timeline.screen_zooms.size(), std::size(cases));
  for (const auto& layout : timeline.layouts) {
    // Layouts are not required to have no length, as those derived from the real clip do have one;
    // it is enough that they are in order and end with the timeline at the latest.
    EXPECT_LE(layout.absolute_start_time, layout.absolute_end_time);
    EXPECT_LE(layout.absolute_end_time, timeline.duration);
  }
  // Clips without a length do not overlap each other, so all the camera clips share layer 0.
  const auto& far = timeline.video_layers.at(kCamera)[0];
  EXPECT_TRUE(std::any_of(far.begin(), far.end(), [&](const AbsoluteSegment& s) {
    return s.segment->id == "video-far" && s.absolute_start_time == kBound;
  }));

  // Positions are no segments: beyond the end they are held at it, and before the start not.
  EXPECT_EQ(timeline.absolute_time(relative("b", 1e300)), timeline.duration);
  // The number is far too large for Ticks, so it is held at the smallest value instead of
  // overflowing.
  EXPECT_EQ(timeline.absolute_time(relative("a", -1e300)), std::numeric_limits<Ticks>::min());
}

// A label is the kind and the layer index with a colon between them, and Unknown stands in for a
// missing kind. Audio labels are tested through to_string, video labels through their fmt
// formatter.
TEST(SourceLabels, NameTheLayerKindAndIndex) {
  EXPECT_EQ((AudioSourceLabel{kMicrophone, 0}.to_string()), "Microphone:0");
  EXPECT_EQ((AudioSourceLabel{std::nullopt, 2}.to_string()), "Unknown:2");
  EXPECT_EQ(fmt::format("{}", VideoSourceLabel{LayoutSource{kCamera, 1}}), "Camera:1");
  EXPECT_EQ(fmt::format("{}", VideoSourceLabel{LayoutSource{kScreen, 0}}), "Screen:0");
  EXPECT_EQ(fmt::format("{}", VideoSourceLabel{LayoutSource{std::nullopt, 4}}), "Unknown:4");
}

// Random projects: scenes tile the timeline, layers never overlap, every clip is placed or
// reported, each layout lies in its scene, the spans alone are those of the whole
// resolution, and without explicit layouts the layouts tile the stretch of the video clips.
TEST(Resolve, NeverLosesOrOverlapsTime) {
  // The fixed seed repeats the same projects on every run with one standard library; another
  // library may draw other numbers from the same seed.
  std::mt19937 random(17);
  auto uniform = [&random](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
  // Gives 0 to n - 1, so n has to be at least 1.
  auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int round = 0; round < 300; ++round) {
    ProjectBuilder builder;
    int clips = 0;
    // 0 to 3 scenes, so a project without any comes up too.
    const int scene_count = pick(4);
    for (int s = 0; s < scene_count; ++s) {
      Scene& scene = builder.scene("s" + std::to_string(s), std::string(1, static_cast<char>('A' + pick(5))) + "aaa");
      const int segment_count = pick(8);
      for (int i = 0; i < segment_count; ++i) {
        const std::string id = scene.id + "-" + std::to_string(i);
        // About one start in six lies up to 2 s before its scene, which in the first scene is
        // before the timeline itself.
        const double start = pick(6) == 0 ? -uniform(0, 2) : uniform(0, 20);
        // About one length in eight is 0; the others are at least 10 ticks.
        const double duration = pick(8) == 0 ? 0.0 : uniform(0.001, 10);
        switch (pick(4)) {
          case 0: {
            const std::optional<VideoContentKind> kinds[] = {std::nullopt, kCamera, kScreen};
            ProjectBuilder::video(scene, id, start, duration, kinds[pick(3)], pick(3));
            // Counts the clips, which have to turn up in a layer or in a warning below. Zooms go
            // into no layer and are not counted.
            ++clips;
            break;
          }
          case 1:
            ProjectBuilder::audio(scene, id, start, duration, pick(2) ? std::optional(kMicrophone) : std::nullopt);
            ++clips;
            break;
          // Half of the segments are zooms. No explicit layout is made here, because the check at
          // the end relies on layouts that all come from the video clips.
          default:
            ProjectBuilder::zoom(scene, id, start, duration);
            break;
        }
      }
    }
    tavmir_test_log::Capture capture;
    const ResolvedTimeline timeline = resolve(builder.project());

    ASSERT_EQ(static_cast<int>(timeline.scenes.size()), scene_count);
    Ticks at = 0;
    for (const auto& scene : timeline.scenes) {
      EXPECT_EQ(scene.start, at);
      EXPECT_LE(scene.start, scene.end);
      at = scene.end;
    }
    EXPECT_EQ(timeline.duration, at);

    int placed = 0;
    // Starting the wrong way round leaves low above high if there is no video clip, and the layout
    // check at the end is then skipped.
    Ticks low = std::numeric_limits<Ticks>::max();
    Ticks high = std::numeric_limits<Ticks>::min();
    auto check_layers = [&](const auto& layers_by_key, bool video) {
      for (const auto& [key, layers] : layers_by_key) {
        for (const Layer& layer : layers) {
          for (std::size_t i = 0; i < layer.size(); ++i) {
            ++placed;
            // Audio clips do not shape the layouts, so the stretch to compare with them is
            // measured on video alone.
            if (video) {
              low = std::min(low, layer[i].absolute_start_time);
              high = std::max(high, layer[i].absolute_end_time);
            }
            for (std::size_t j = 0; j < i; ++j) {
              // Two spans overlap when each starts before the other ends. Touching ones pass: with
              // 0 to 10 and 10 to 20, the first does not end after the second starts.
              EXPECT_FALSE(layer[j].absolute_start_time < layer[i].absolute_end_time &&
                           layer[j].absolute_end_time > layer[i].absolute_start_time);
            }
          }
        }
      }
    };
    check_layers(timeline.video_layers, true);
    check_layers(timeline.audio_layers, false);
    int left_out = 0;
    // Warnings about layouts outside the scenes start with "Layout segment" and must not be
    // counted as clips.
    for (const auto& record : capture.records()) left_out += record.message.starts_with("Segment ") ? 1 : 0;
    EXPECT_EQ(placed + left_out, clips);

    // Each layout belongs to the first scene whose span holds its start.
    for (const auto& layout : timeline.layouts) {
      // The start counts and the end does not, so an empty scene holds nothing and a layout on a
      // boundary goes to the later scene.
      const auto holder = std::find_if(timeline.scenes.begin(), timeline.scenes.end(), [&](const ResolvedScene& r) {
        return r.start <= layout.absolute_start_time && layout.absolute_start_time < r.end;
      });
      ASSERT_NE(holder, timeline.scenes.end());
      EXPECT_EQ(layout.scene, holder->scene);
    }

    // The spans alone are those of the whole resolution.
    const ResolvedTimeline spans = resolve_spans(builder.project());
    ASSERT_EQ(spans.scenes.size(), timeline.scenes.size());
    for (std::size_t i = 0; i < spans.scenes.size(); ++i) {
      // These are pointers, equal because both timelines were resolved from the builder's one
      // project.
      EXPECT_EQ(spans.scenes[i].scene, timeline.scenes[i].scene);
      EXPECT_EQ(spans.scenes[i].start, timeline.scenes[i].start);
      EXPECT_EQ(spans.scenes[i].end, timeline.scenes[i].end);
    }
    ASSERT_EQ(spans.screen_zooms.size(), timeline.screen_zooms.size());
    for (std::size_t i = 0; i < spans.screen_zooms.size(); ++i) {
      EXPECT_EQ(spans.screen_zooms[i].segment, timeline.screen_zooms[i].segment);
      EXPECT_EQ(spans.screen_zooms[i].absolute_start_time, timeline.screen_zooms[i].absolute_start_time);
      EXPECT_EQ(spans.screen_zooms[i].absolute_end_time, timeline.screen_zooms[i].absolute_end_time);
    }
    EXPECT_EQ(spans.duration, timeline.duration);
    EXPECT_TRUE(spans.video_layers.empty() && spans.layouts.empty() && spans.segment_tracks.empty());

    // Layouts are contiguous from the first to the last video boundary; those that start
    // outside every scene are dropped with a warning, so compare within the scenes.
    if (low < high && !timeline.layouts.empty()) {
      for (std::size_t i = 1; i < timeline.layouts.size(); ++i) {
        EXPECT_EQ(timeline.layouts[i].absolute_start_time, timeline.layouts[i - 1].absolute_end_time);
      }
      // No layout is lost at this end: a scene lasts at least until its last clip ends, so none
      // can start after the last scene.
      EXPECT_EQ(timeline.layouts.back().absolute_end_time, high);
      // If the video begins before tick 0, the layouts that start there have been dropped and the
      // first one left starts later than low.
      if (low >= 0) {
        EXPECT_EQ(timeline.layouts.front().absolute_start_time, low);
      }
    }
  }
}

}  // namespace resolve_test
