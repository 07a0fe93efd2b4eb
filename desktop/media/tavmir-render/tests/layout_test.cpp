// The layout step: the placements of every kind on landscape and square surfaces, the
// fallback of a side layout without room, custom layouts at a render scale, the kinds that
// lack a layer, and the placements applied to a frame's layers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavmir_test_log/capture.hpp"
#include "video/pipeline/source/manager.hpp"
#include "video/pipeline/transformers/layout.hpp"

namespace layout_test {

using namespace tavmir_render;
using namespace tavmir_render::video::pipeline;
using transformers::compute_placements;
using transformers::LayoutPlacement;
using transformers::LayoutSource;

// The layout kinds take their layer ids as optionals, so these can be passed straight in where the
// failure cases pass std::nullopt.
const std::optional<std::string> kScreen = "Screen:0";
const std::optional<std::string> kCamera = "Camera:0";

// One placement as it should come out. The rect is in pixels of the surface, while the crop is in
// pixels of the source picture, so the two are on different scales.
struct Expected {
  std::string id;
  Rect rect;
  Rect crop;
  float radius;
  bool hide;
};

// The sources list holds the layers present in the frame, which may be fewer than the kind names.
// Surface width over output width gives the render scale: 960 over 1920 halves the sizes a custom
// layout states, while 1920 over 1920 keeps them.
struct Case {
  const char* name;
  RenderLayoutKind kind;
  std::vector<LayoutSource> sources;
  float surface_width;
  float surface_height;
  float width;  // output width
  std::vector<Expected> expected;
};

// Compares within a few units in the last place, because the expected fractions are rounded
// decimals such as 464.39026. The label tells which case, layer and rectangle failed, as one loop
// checks them all.
void expect_rect(const Rect& actual, const Rect& expected, const std::string& what) {
  EXPECT_FLOAT_EQ(actual.x, expected.x) << what;
  EXPECT_FLOAT_EQ(actual.y, expected.y) << what;
  EXPECT_FLOAT_EQ(actual.width, expected.width) << what;
  EXPECT_FLOAT_EQ(actual.height, expected.height) << what;
}

TEST(Layout, PlacementsOfEveryKind) {
  // The shapes decide the branch taken. At the 1041.6 pixels of height left between two 19.2
  // margins, a 16:9 screen would be about 1851.7 wide and leave the camera some 10.7 pixels; a 4:3
  // one is 1388.8 wide and leaves 473.6.
  const LayoutSource screen_1080{"Screen:0", 1920, 1080};
  const LayoutSource screen_4_3{"Screen:0", 1440, 1080};
  const LayoutSource camera{"Camera:0", 1280, 720};
  // The numbers follow from margins and centred crops. The corner camera is 288 square with a gap
  // of 38.4, so x is 1920 - 288 - 38.4 = 1593.6; its 1280 x 720 picture is cropped to 720 x 720
  // from (1280 - 720) / 2 = 280. In the 480 x 984 side panel the crop is 720 * 480 / 984 = 351.22
  // wide. On the square surface the camera goes below the screen, at 10.8 + 595.35 + 10.8 =
  // 616.95.
  const std::vector<Case> cases = {
      {"corner, the screen filling the surface",
       RenderLayoutKind::CornerOverlay{kScreen, kCamera, Corner::BottomRight},
       {screen_1080, camera},
       1920, 1080, 1920,
       {{"Screen:0", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0, false},
        {"Camera:0", {1593.6f, 753.6f, 288, 288}, {280, 0, 720, 720}, 19.2f, true}}},
      {"corner top left",
       RenderLayoutKind::CornerOverlay{kScreen, kCamera, Corner::TopLeft},
       {camera},
       1920, 1080, 1920,
       {{"Camera:0", {38.4f, 38.4f, 288, 288}, {280, 0, 720, 720}, 19.2f, true}}},
      {"screen fullscreen of another aspect, framed",
       RenderLayoutKind::ScreenFullscreen{kScreen},
       {{"Screen:0", 1440, 900}},
       1920, 1080, 1920,
       {{"Screen:0", {134.4f, 24, 1651.2f, 1032}, {0, 0, 1440, 900}, 19.2f, false}}},
      {"side without room falls back to the floating side panel",
       RenderLayoutKind::Side{kScreen, kCamera, SidePosition::After},
       {screen_1080, camera},
       1920, 1080, 1920,
       {{"Screen:0", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0, false},
        {"Camera:0", {1392, 48, 480, 984}, {464.39026f, 0, 351.21951f, 720}, 19.2f, true}}},
      {"side by side after",
       RenderLayoutKind::Side{kScreen, kCamera, SidePosition::After},
       {screen_4_3, camera},
       1920, 1080, 1920,
       {{"Screen:0", {19.2f, 19.2f, 1388.8f, 1041.6f}, {0, 0, 1440, 1080}, 19.2f, false},
        {"Camera:0", {1427.2f, 19.2f, 473.6f, 1041.6f}, {476.31335f, 0, 327.37329f, 720}, 19.2f, true}}},
      {"side by side before mirrors it",
       RenderLayoutKind::Side{kScreen, kCamera, SidePosition::Before},
       {screen_4_3, camera},
       1920, 1080, 1920,
       {{"Screen:0", {512, 19.2f, 1388.8f, 1041.6f}, {0, 0, 1440, 1080}, 19.2f, false},
        {"Camera:0", {19.2f, 19.2f, 473.6f, 1041.6f}, {476.31335f, 0, 327.37329f, 720}, 19.2f, true}}},
      {"a square surface takes the portrait formulas",
       RenderLayoutKind::Side{kScreen, kCamera, SidePosition::After},
       {screen_1080, camera},
       1080, 1080, 1080,
       {{"Screen:0", {10.8f, 10.8f, 1058.4f, 595.35f}, {0, 0, 1920, 1080}, 10.8f, false},
        {"Camera:0", {10.8f, 616.95f, 1058.4f, 452.25f}, {0, 86.53064f, 1280, 546.93872f}, 10.8f, true}}},
      {"floating side without its main layer still places the panel",
       RenderLayoutKind::FloatingSide{kScreen, kCamera, SidePosition::Before},
       {camera},
       1920, 1080, 1920,
       {{"Camera:0", {48, 48, 480, 984}, {464.39026f, 0, 351.21951f, 720}, 19.2f, true}}},
      {"camera fullscreen covers the surface",
       RenderLayoutKind::CameraFullscreen{kCamera},
       {camera},
       1080, 1080, 1080,
       {{"Camera:0", {0, 0, 1080, 1080}, {280, 0, 720, 720}, 0, false}}},
      {"custom at a render scale of 2 halves everything",
       RenderLayoutKind::Custom{{{"Camera:0", 100, -50, 400, 300, 20, true}, {"Missing:0", 0, 0, 10, 10, 0, false}}},
       {camera},
       960, 540, 1920,
       {{"Camera:0", {50, -25, 200, 150}, {160, 0, 960, 720}, 10, true}}},
  };
  for (const Case& c : cases) {
    const auto placements = compute_placements(c.kind, c.sources, c.surface_width, c.surface_height, c.width);
    // Stops the test on a wrong count, since the loop below indexes both lists by the same i.
    // Placements are compared by position, so their order counts too, and the custom layout's
    // "Missing:0" has to be dropped.
    ASSERT_EQ(placements.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < placements.size(); ++i) {
      const LayoutPlacement& p = placements[i];
      const Expected& e = c.expected[i];
      const std::string what = std::string(c.name) + " / " + e.id;
      EXPECT_EQ(p.id, e.id) << what;
      expect_rect(p.rect, e.rect, what + " rect");
      expect_rect(p.crop, e.crop, what + " crop");
      EXPECT_FLOAT_EQ(p.radius, e.radius) << what;
      EXPECT_EQ(p.hide_on_cursor_overlap, e.hide) << what;
    }
  }
}

// Two different absences: a kind whose layer id is nullopt is an error, whereas a kind naming a
// layer that the frame lacks gives no placement and goes on.
TEST(Layout, KindsWithoutTheirLayersFail) {
  const std::vector<std::pair<RenderLayoutKind, std::string>> cases = {
      {RenderLayoutKind::CameraFullscreen{std::nullopt},
       "Invalid layout kind for camera fullscreen: CameraFullscreen { layer: None }"},
      {RenderLayoutKind::ScreenFullscreen{std::nullopt},
       "Invalid layout kind for screen fullscreen: ScreenFullscreen { layer: None }"},
      {RenderLayoutKind::CornerOverlay{kScreen, std::nullopt, Corner::TopLeft}, "Invalid layout kind for corner overlay"},
      {RenderLayoutKind::Side{std::nullopt, kCamera, SidePosition::After}, "Invalid layout kind for side"},
      {RenderLayoutKind::FloatingSide{kScreen, std::nullopt, SidePosition::After},
       "Invalid layout kind for floating side"},
  };
  for (const auto& [kind, text] : cases) {
    // The source list is empty for each kind, so the error has to come from the missing id and not
    // from looking up a source.
    EXPECT_EQ(tavmir_render_tests::error_of([&] { compute_placements(kind, {}, 1920, 1080, 1920); }), text);
  }
  // A named layer that was not loaded leaves it out, with a message for the fullscreen kinds.
  tavmir_test_log::Capture log;
  EXPECT_TRUE(compute_placements(RenderLayoutKind::CameraFullscreen{kCamera}, {}, 1920, 1080, 1920).empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Main source not found for camera fullscreen layout"});
}

// A layout over a stretch without its source's clip, or a stretch without a layout, is what
// the timeline holds: said once, at warning level, until the timeline changes.
TEST(Layout, WhatTheTimelineLacksIsSaidOncePerTimeline) {
  RenderTimeline timeline;
  // One segment for each way of finding nothing, each a second long. The last has no kind, and
  // times from 4 on lie past every segment.
  timeline.layout = {LayoutSegment{RenderLayoutKind::CameraFullscreen{kCamera}, 0, 1, true},
                     LayoutSegment{RenderLayoutKind::ScreenFullscreen{kScreen}, 1, 2, true},
                     LayoutSegment{RenderLayoutKind::Custom{{{"Screen:0", 0, 0, 10, 10, 0, false}}}, 2, 3, true},
                     LayoutSegment{std::nullopt, 3, 4, true}};
  SourceManager sources(1920, 1080, 1);
  TimelineNotes notes;
  // The notes outlive the single frames and are handed over by pointer; they are what lets a later
  // frame know that something was already said.
  TransformContext ctx{timeline, 5, sources, 30, nullptr, 1920, 1080, 1920, 1080, 1, false, &notes};
  tavmir_test_log::Capture log;
  // Each time gets a new state without layers, so every source a layout names is missing and
  // nothing but the context carries over between calls.
  auto frames = [&](std::initializer_list<double> times) {
    for (const double t : times) {
      FrameState state;
      state.time = t;
      transformers::calculate_layout(ctx, state);
    }
  };
  // Two times for each situation, the second of which must stay silent. Times 3 and 3.5 would word
  // their messages differently, so comparing whole texts would not be enough to hold back the
  // repeat.
  frames({0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5});
  const std::vector<std::string> once = {"Main source not found for camera fullscreen layout",
                                         "Main source not found for screen fullscreen layout",
                                         "Source 'Screen:0' not found when calculating custom layout",
                                         "Unable to find layout kind at time 3", "Unable to find layout at time 4"};
  EXPECT_EQ(log.messages(), once);
  for (const auto& line : log.records()) EXPECT_EQ(line.level, tavmir_log::Level::Warn) << line.message;
  // Another timeline: said again, once.
  notes.forget();
  // Both times fall in the first segment. The log still holds the earlier messages, so exactly one
  // more is expected, equal to the first.
  frames({0.25, 0.75});
  EXPECT_EQ(log.messages().size(), once.size() + 1);
  EXPECT_EQ(log.messages().back(), once.front());
}

TEST(Layout, PlacementsLandOnTheFrameLayers) {
  RenderTimeline timeline;
  timeline.layout = {LayoutSegment{RenderLayoutKind::ScreenFullscreen{kScreen}, 0, 1, true},
                     LayoutSegment{std::nullopt, 1, 2, true}};
  SourceManager sources(1920, 1080, 1);
  TransformContext ctx{timeline, 2, sources, 30, nullptr, 1920, 1080, 1920, 1080, 1, false};
  FrameState state;
  RenderLayerState screen;
  screen.id = "Screen:0";
  // The same 1440 x 900 size as the framed fullscreen case above, so the same placement is
  // expected: 1032 * 1.6 = 1651.2 wide, at x (1920 - 1651.2) / 2 = 134.4.
  screen.source_rect = Rect{5, 5, 1440, 900};  // a source rectangle that does not start at 0
  state.layers.push_back(screen);

  state.time = 0.5;
  transformers::calculate_layout(ctx, state);
  const RenderLayerState& layer = state.layers[0];
  expect_rect(layer.layout_rect, Rect{134.4f, 24, 1651.2f, 1032}, "layout");
  // Without a zoom the zoomed rectangle starts out as the layout's own.
  expect_rect(layer.zoomed_rect, layer.layout_rect, "zoomed");
  expect_rect(layer.source_rect, Rect{5, 5, 1440, 900}, "source");
  // Current and initial both take the placed value, so the layer starts at its place instead of
  // travelling there from 0.
  EXPECT_FLOAT_EQ(layer.x.current, 134.4f);
  EXPECT_FLOAT_EQ(layer.x.initial, 134.4f);
  EXPECT_EQ(layer.x.state, 0u);
  // The crop begins at 0 within the picture, and the source rectangle's own offset of 5 is added
  // to it.
  EXPECT_FLOAT_EQ(layer.crop_x.current, 5);
  EXPECT_FLOAT_EQ(layer.radius.current, 19.2f);
  EXPECT_FLOAT_EQ(layer.layout_radius, 19.2f);

  // The end of a segment belongs to the next one, which has no kind; past the last one
  // there is no layout. Neither places anything.
  tavmir_test_log::Capture log;
  // Segments include their start and exclude their end: 1.0 falls in the second segment, and 2.0
  // in none.
  for (const double t : {1.0, 2.0}) {
    FrameState other;
    other.time = t;
    other.layers.push_back(screen);
    transformers::calculate_layout(ctx, other);
    // The pushed layer is a copy of one that was never placed, so an empty rectangle shows that
    // the step left it alone.
    EXPECT_EQ(other.layers[0].layout_rect, Rect{});
  }
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Unable to find layout kind at time 1", "Unable to find layout at time 2"}));
}

}  // namespace layout_test
