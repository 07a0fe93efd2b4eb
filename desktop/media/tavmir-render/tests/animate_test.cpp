// Motion from frame to frame: the step rules, the screen zoom, the layers' springs and their
// undistorted crops, the drawn cursor's size, place, tilt and the layers it hides, and the
// layers carried over or fading out when they are missing from a frame.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "allocator.hpp"
#include "support.hpp"
#include "video/images.hpp"
#include "video/pipeline/source/manager.hpp"
#include "video/pipeline/transformers/animate.hpp"
#include "video/pipeline/transformers/cursor.hpp"
#include "video/pipeline/transformers/load.hpp"

namespace animate_test {

using namespace tavmir_render;
using namespace tavmir_render::video::pipeline;
namespace tf = tavmir_render::video::pipeline::transformers;

// A context over `timeline` at 30 frames per second on a 1920 x 1080 surface.
struct Context {
  RenderTimeline timeline;
  SourceManager sources{1920, 1080, 1};
  TransformContext at(const FrameState* previous, float scale = 1, bool skip = false) {
    return TransformContext{timeline, 10, sources, 30, previous, 1920, 1080, 1920, 1080, scale, skip};
  }
};

RenderLayerState placed(const std::string& id, Rect rect, double time = 0) {
  RenderLayerState layer;
  layer.id = id;
  layer.time = time;
  layer.layout_rect = layer.zoomed_rect = rect;
  layer.x = AnimatedValue::at_rest(rect.x);
  layer.y = AnimatedValue::at_rest(rect.y);
  layer.width = AnimatedValue::at_rest(rect.width);
  layer.height = AnimatedValue::at_rest(rect.height);
  layer.source_rect = Rect{0, 0, 1600, 900};
  layer.crop_width = AnimatedValue::at_rest(1600);
  layer.crop_height = AnimatedValue::at_rest(900);
  layer.opacity = AnimatedValue::at_rest(1);
  layer.sample = allocator::still_sample(allocator::StillPicture::zeroed(1600, 900));
  return layer;
}

TEST(Animation, StepRules) {
  const float dt = tf::frame_period(30);
  // A linear fade from 0 to 1 at 3.3333333 per second at 30 frames per second: steps of
  // 0.11111111, clamped at 1. In single precision the ninth step already lands on 1 (in
  // exact arithmetic it would fall short by 1e-8 and the tenth would clamp).
  AnimatedValue opacity = AnimatedValue::at_rest(0);
  int frames = 0;
  const AnimatedValue* previous = nullptr;
  AnimatedValue before;
  while (opacity.current < 1.0f) {
    AnimatedValue next = opacity;
    tf::step(next, previous, 1.0f, kOpacityLinear, dt);
    before = next;
    opacity = next;
    previous = &before;
    ++frames;
  }
  EXPECT_EQ(frames, 9);
  EXPECT_EQ(opacity.current, 1.0f);

  // One spring step from rest, then one carrying the velocity.
  AnimatedValue first = AnimatedValue::at_rest(0);
  tf::step(first, nullptr, 100, kLayoutSpring, dt);
  EXPECT_FLOAT_EQ(first.velocity, 500);
  EXPECT_FLOAT_EQ(first.current, 500 * dt);
  EXPECT_EQ(first.state, 1u);
  AnimatedValue second = AnimatedValue::at_rest(0);
  tf::step(second, &first, 100, kLayoutSpring, dt);
  const float u = 500 + ((-3.8f * 500 - (first.current - 100) * 30) / 0.2f) * dt;
  EXPECT_FLOAT_EQ(second.velocity, u);
  EXPECT_FLOAT_EQ(second.current, first.current + u * dt);

  AnimatedValue immediate = AnimatedValue::at_rest(3);
  tf::step(immediate, &first, 7, AnimationConfig::immediate(), dt);
  EXPECT_EQ(immediate.current, 7);

  // A previous value that is no number is none: the value starts afresh from its own.
  for (const AnimatedValue& broken : {AnimatedValue{1, 0, 0, std::nanf("")}, AnimatedValue{1, INFINITY, 0, 5}}) {
    for (const AnimationConfig& config : {kLayoutSpring, kOpacityLinear}) {
      AnimatedValue next = AnimatedValue::at_rest(40);
      tf::step(next, &broken, 40, config, dt);
      EXPECT_EQ(next.current, 40);
    }
  }
}

TEST(Animation, ScreenZoom) {
  Context c;
  c.timeline.screen_zoom = {ScreenZoomSegment{0, 1, 2.0f, ManualFocusPoint{0.1f, 0.5f}},
                            ScreenZoomSegment{1, 2, 1.00005f, std::nullopt}, ScreenZoomSegment{2, 3, 2.0f, std::nullopt}};
  // Factor 2 at (0.1, 0.5): the focus is held at (0.25, 0.5), the picture covers the layout.
  FrameState state;
  state.time = 0.5;
  state.layers.push_back(placed("Camera:0", Rect{0, 0, 1920, 1080}));
  state.layers[0].content_kind = kCamera;
  state.layers.push_back(placed("Screen:0", Rect{0, 0, 1920, 1080}));
  state.layers[1].content_kind = kScreen;
  state.layers[1].layout_radius = 10;
  tf::apply_zoom(c.at(nullptr), state);
  const RenderLayerState& screen = state.layers[1];
  EXPECT_EQ(screen.zoomed_rect, (Rect{0, -540, 3840, 2160}));
  EXPECT_EQ(screen.zoomed_radius, 20);
  EXPECT_EQ(screen.layout_animation, kZoomSpring);
  EXPECT_TRUE(screen.zoom_active);
  EXPECT_EQ(screen.zoom_time, 0.5);
  // The first frame after a seek shows the zoom at once.
  EXPECT_EQ(screen.y.current, -540);
  EXPECT_EQ(state.layers[0].zoomed_rect, (Rect{0, 0, 1920, 1080}));

  // 1.00005 is no zoom: the way back out keeps the slow spring for one second.
  FrameState previous = state;
  for (const auto& [t, config] : std::vector<std::pair<double, AnimationConfig>>{{1.4, kZoomSpring},
                                                                                  {1.5, kLayoutSpring}}) {
    FrameState next;
    next.time = t;
    next.layers.push_back(placed("Screen:0", Rect{0, 0, 1920, 1080}));
    next.layers[0].content_kind = kScreen;
    next.layers[0].zoom_active = true;
    next.layers[0].zoom_time = 0.5;
    tf::apply_zoom(c.at(&previous), next);
    EXPECT_EQ(next.layers[0].zoomed_rect, (Rect{0, 0, 1920, 1080})) << t;
    EXPECT_EQ(next.layers[0].layout_animation, config) << t;
  }

  // A zoom that follows the cursor without cursor information changes nothing.
  FrameState blind;
  blind.time = 2.5;
  blind.layers.push_back(placed("Screen:0", Rect{0, 0, 1920, 1080}));
  blind.layers[0].content_kind = kScreen;
  tf::apply_zoom(c.at(nullptr), blind);
  EXPECT_EQ(blind.layers[0].zoomed_rect, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(blind.layers[0].layout_animation, kLayoutSpring);
  EXPECT_FALSE(blind.layers[0].zoom_active);
  // With it, the focus comes from the cursor.
  blind.layers[0].cursor = CursorInfo{Point{0.75f, 0.75f}, std::nullopt, false, 0};
  tf::apply_zoom(c.at(nullptr), blind);
  EXPECT_EQ(blind.layers[0].zoomed_rect, (Rect{-1920, -1080, 3840, 2160}));
  // Skipping transitions skips the zoom.
  FrameState skipped = state;
  skipped.layers[1].zoomed_rect = Rect{0, 0, 1920, 1080};
  tf::apply_zoom(c.at(nullptr, 1, true), skipped);
  EXPECT_EQ(skipped.layers[1].zoomed_rect, (Rect{0, 0, 1920, 1080}));
}

TEST(Animation, LayersSpringFromThePreviousFrameAndKeepTheirPictureUndistorted) {
  Context c;
  // After a seek every layer is exactly at its place.
  FrameState first;
  first.layers.push_back(placed("Screen:0", Rect{0, 0, 1600, 900}));
  tf::animate_layers(c.at(nullptr), first);
  EXPECT_EQ(first.layers[0].x.current, 0);
  EXPECT_EQ(first.layers[0].width.current, 1600);

  // From 16:9 to a square: every frame's crop has the rectangle's current aspect.
  FrameState previous = first;
  for (int frame = 0; frame < 30; ++frame) {
    FrameState next;
    next.layers.push_back(placed("Screen:0", Rect{0, 0, 900, 900}));
    tf::animate_layers(c.at(&previous), next);
    const RenderLayerState& l = next.layers[0];
    EXPECT_NEAR(l.crop_width.current / l.crop_height.current, l.width.current / l.height.current, 1e-3) << frame;
    EXPECT_NEAR(l.crop_x.current + l.crop_width.current / 2, 800, 1e-2) << frame;
    previous = next;
  }
  EXPECT_LT(std::abs(previous.layers[0].width.current - 900), 20);
}

TEST(Cursor, SizePlaceAndTilt) {
  Context c;
  const auto arrow = allocator::still_sample(allocator::StillPicture::zeroed(510, 690));
  struct Case {
    const char* name;
    bool pressed;
    float zoom;
    float scale;
    float width;
    float height;
  };
  for (const Case& k : std::vector<Case>{{"arrow", false, 1, 1, 51, 69},
                                         {"pressed", true, 1, 1, 35.7f, 48.3f},
                                         {"zoomed twice", false, 2, 1, 102, 138},
                                         {"drawn at half size", false, 1, 2, 25.5f, 34.5f}}) {
    FrameState state;
    RenderLayerState layer = placed("Screen:0", Rect{100, 50, 800, 450});
    layer.zoomed_rect.width *= k.zoom;
    state.layers.push_back(layer);
    CursorState cursor;
    cursor.layer_id = "Screen:0";
    cursor.image = arrow;
    cursor.info = CursorInfo{std::nullopt, Point{0.5f, 0.5f}, k.pressed, 0};
    state.cursor = cursor;
    tf::place_cursor(c.at(nullptr, k.scale), state);
    const Rect& r = state.cursor->target_rect;
    EXPECT_FLOAT_EQ(r.width, k.width) << k.name;
    EXPECT_FLOAT_EQ(r.height, k.height) << k.name;
    // The hotspot lands on the pointer: the middle of the picture at (500, 275).
    EXPECT_FLOAT_EQ(r.x, 500 - 0.2647059f * k.width) << k.name;
    EXPECT_FLOAT_EQ(r.y, 275 - 0.1608696f * k.height) << k.name;
    EXPECT_EQ(state.cursor->x.current, r.x);
    EXPECT_EQ(state.cursor->target_tilt, 0);
  }

  // 200 pixels to the right in one frame lean by the limit, +30 degrees.
  FrameState previous;
  previous.cursor = CursorState{};
  previous.cursor->target_rect = Rect{300, 0, 51, 69};
  FrameState state;
  state.layers.push_back(placed("Screen:0", Rect{100, 50, 800, 450}));
  state.cursor = CursorState{};
  state.cursor->layer_id = "Screen:0";
  state.cursor->image = arrow;
  state.cursor->info.pointer_position = Point{0.5f, 0.5f};
  tf::place_cursor(c.at(&previous), state);
  EXPECT_EQ(state.cursor->target_tilt, 30);

  // A layer laid out without a width gives the cursor no zoom.
  state.layers[0].layout_rect.width = state.layers[0].zoomed_rect.width = 0;
  tf::place_cursor(c.at(nullptr), state);
  EXPECT_FLOAT_EQ(state.cursor->target_rect.width, 51);
}

TEST(Cursor, PicturesOfTheShapesAndTheLayerThatGetsTheCursor) {
  EXPECT_EQ(video::images::cursor_picture_index(2), 1);
  EXPECT_EQ(video::images::cursor_picture_index(1), 2);
  EXPECT_EQ(video::images::cursor_picture_index(19), 0);
  EXPECT_EQ(video::images::cursor_picture_index(4), 0);
  // The built-in pictures decode at their sizes.
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto picture = video::images::cursor_picture(i);
    EXPECT_EQ(picture.width, video::images::kCursorPictures[i].width);
    EXPECT_EQ(picture.height, video::images::kCursorPictures[i].height);
  }

  Context c;
  FrameState state;
  for (const char* id : {"Camera:0", "Screen:0", "Screen:1"}) state.layers.push_back(placed(id, Rect{}));
  state.layers[1].requires_synthetic_cursor = state.layers[2].requires_synthetic_cursor = true;
  state.layers[1].cursor = CursorInfo{std::nullopt, Point{0.1f, 0.1f}, true, 1};
  state.layers[2].cursor = CursorInfo{};
  tavmir_render_tests::run(tf::load_cursor(c.at(nullptr), state));
  ASSERT_TRUE(state.cursor);
  EXPECT_EQ(state.cursor->layer_id, "Screen:0");
  EXPECT_EQ(state.cursor->image_index, 2);
  EXPECT_EQ(state.cursor->image->width(), 555u);
  EXPECT_EQ(state.cursor->position_animation, AnimationConfig::spring(35.0f, 2.2f, 0.1f));
  // Without a layer that needs one there is no cursor.
  FrameState none;
  none.layers.push_back(placed("Screen:0", Rect{}));
  none.layers[0].cursor = CursorInfo{};
  tavmir_render_tests::run(tf::load_cursor(c.at(nullptr), none));
  EXPECT_FALSE(none.cursor);
}

TEST(Cursor, LayersUnderTheCursorFadeOut) {
  Context c;
  FrameState state;
  // Touching the cursor's right edge, just below its bottom edge, and an unflagged layer.
  for (const Rect& r : {Rect{151, 100, 50, 50}, Rect{100, 161, 50, 50}, Rect{100, 100, 50, 50}}) {
    state.layers.push_back(placed("Camera:" + std::to_string(state.layers.size()), r));
    state.layers.back().hide_on_cursor_overlap = true;
  }
  state.layers[2].hide_on_cursor_overlap = false;
  state.cursor = CursorState{};
  state.cursor->x = AnimatedValue::at_rest(100);
  state.cursor->y = AnimatedValue::at_rest(100);
  state.cursor->width = AnimatedValue::at_rest(51);
  state.cursor->height = AnimatedValue::at_rest(60);
  FrameState first = state;
  tf::hide_layers_under_cursor(c.at(nullptr), first);
  EXPECT_EQ(first.layers[0].target_opacity, 0);
  EXPECT_EQ(first.layers[0].opacity.current, 0);  // no previous frame: at once
  EXPECT_EQ(first.layers[1].target_opacity, 1);
  EXPECT_EQ(first.layers[2].target_opacity, 1);
  FrameState later = state;
  tf::hide_layers_under_cursor(c.at(&first), later);
  EXPECT_EQ(later.layers[0].target_opacity, 0);
  EXPECT_EQ(later.layers[0].opacity.current, 1);  // the opacity animation fades it
  FrameState skipped = state;
  tf::hide_layers_under_cursor(c.at(nullptr, 1, true), skipped);
  EXPECT_EQ(skipped.layers[0].target_opacity, 1);
}

TEST(Loading, MissingLayersAreCarriedOverAndLeavingLayersFadeOut) {
  Context c;
  c.timeline.layout = {LayoutSegment{RenderLayoutKind::Custom{{{"A", 0, 0, 1, 1, 0, false},
                                                                {"B", 0, 0, 1, 1, 0, false},
                                                                {"C", 0, 0, 1, 1, 0, false}}},
                                     0, 10, true}};
  // B failed to load this frame; it was loaded 0.5 s ago and goes just before C.
  FrameState previous;
  for (const char* id : {"B", "X", "Y", "Z"}) previous.layers.push_back(placed(id, Rect{}, 1.5));
  previous.layers[2].time = 1.6;  // Y, 0.4 s old
  previous.layers[3].time = 2.5;  // Z, loaded after the frame time
  FrameState state;
  state.time = 2.0;
  state.layers = {placed("A", Rect{}, 2.0), placed("C", Rect{}, 2.0)};
  tf::preserve_missing_layers(c.at(&previous), state);
  tf::load_exiting_layers(c.at(&previous), state);
  std::vector<std::string> ids;
  for (const auto& layer : state.layers) ids.push_back(layer.id);
  // X (exactly 0.5 s old) is gone; Y fades out at the bottom.
  EXPECT_EQ(ids, (std::vector<std::string>{"Y", "A", "B", "C"}));
  EXPECT_EQ(state.layers[0].target_opacity, 0);
  EXPECT_EQ(state.layers[2].target_opacity, 1);
  EXPECT_EQ(state.layers[2].time, 1.5);

  // Two leaving layers A then B end up as B, A at the front.
  FrameState gone;
  gone.time = 2.0;
  FrameState before;
  before.layers = {placed("P", Rect{}, 1.9), placed("Q", Rect{}, 1.9)};
  c.timeline.layout.clear();
  tf::load_exiting_layers(c.at(&before), gone);
  ASSERT_EQ(gone.layers.size(), 2u);
  EXPECT_EQ(gone.layers[0].id, "Q");
  EXPECT_EQ(gone.layers[1].id, "P");

  // Carried over up to an age of 0.5 s, not beyond.
  c.timeline.layout = {LayoutSegment{RenderLayoutKind::Custom{{{"A", 0, 0, 1, 1, 0, false}}}, 0, 10, true}};
  FrameState old;
  old.time = 2.0001;
  FrameState had;
  had.layers = {placed("A", Rect{}, 1.5)};
  tf::preserve_missing_layers(c.at(&had), old);
  EXPECT_TRUE(old.layers.empty());
}

}  // namespace animate_test
