// Rendered frames against the reference rasteriser: corner, side and custom layouts, a zoom,
// a camera fading in and out, a moving drawn cursor and layout changes with motion blur;
// every pixel opaque; BGRA and RGBA pictures alike; single drawings (moves with and
// without a change of size, pictures covering the surface or not, a picture at its own size
// hiding what lies under it); the motion blur's AVX2 and
// plain paths alike; heap frames drawn into let-go buffers; frames in the pool equal frames
// on the heap, read back through a consumer of the pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "reference.hpp"
#include "support.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/shm.hpp"
#include "video/compositor/bands.hpp"
#include "video/compositor/compositor.hpp"
#include "video/pipeline/pipeline.hpp"

namespace pixels_test {

namespace fs = std::filesystem;
using namespace tavmir_render;
using namespace tavmir_render::video::pipeline;
namespace ref = tavmir_render_tests::reference;
using tavmir_render_tests::run;

const std::optional<std::string> kScreen = "Screen:0";
const std::optional<std::string> kCamera = "Camera:0";

// A screen recording with a cursor file (the pointer travels from the top left to the
// bottom right, pressed a while, then jumps right) and a camera recording.
struct Scene {
  tavmir_test_support::TempDir dir;
  RenderTimeline timeline;

  Scene() {
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=30:d=2", "-c:v", "ffv1",
                                 (dir / "screen.mkv").string()});
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=40x30:r=30:d=2", "-c:v", "ffv1",
                                 (dir / "camera.mkv").string()});
    auto cursor = tavmir_cursor_serde::write_header(dir / "screen.cursor");
    for (int i = 0; i <= 60; ++i) {
      tavmir_cursor_serde::CursorEvent event;
      event.time = tavmir_time::Time{i, 30};
      event.width = 64;
      event.height = 36;
      // A jump to the right at 1 s makes the cursor lean.
      event.x = 64 * (0.2f + 0.01f * static_cast<float>(i) + (i >= 30 ? 0.3f : 0.0f));
      event.y = 36 * (0.2f + 0.008f * static_cast<float>(i));
      event.kind = i == 15 ? tavmir_cursor_serde::CursorEventKind::Down
                           : (i == 20 ? tavmir_cursor_serde::CursorEventKind::Up : tavmir_cursor_serde::CursorEventKind::Move);
      tavmir_cursor_serde::write_event(cursor, event);
    }
    VideoSegment screen{VideoSegmentKind::Video{dir / "screen.mkv", dir / "screen.cursor", true}, 0, 0, 2};
    VideoSegment camera{VideoSegmentKind::Video{dir / "camera.mkv", std::nullopt, false}, 0, 0.1, 1.2};
    timeline.video = {VideoLayer{"Screen:0", {screen}, ContentKind::Screen},
                      VideoLayer{"Camera:0", {camera}, ContentKind::Camera}};
    timeline.layout = {
        LayoutSegment{RenderLayoutKind::CornerOverlay{kScreen, kCamera, Corner::BottomRight}, 0, 0.4, true},
        LayoutSegment{RenderLayoutKind::Side{kScreen, kCamera, SidePosition::Before}, 0.4, 0.8, true},
        LayoutSegment{RenderLayoutKind::Custom{{{"Camera:0", 10, 8, 40, 30, 6, true},
                                                {"Screen:0", 40, 20, 50, 30, 4, false}}},
                      0.8, 1.2, true},
        LayoutSegment{RenderLayoutKind::ScreenFullscreen{kScreen}, 1.2, 2, true}};
    timeline.background = {BackgroundSegment{BackgroundKind::Gradient{Rgb{117, 58, 136}, Rgb{204, 43, 90}}, 0, 2}};
    timeline.screen_zoom = {ScreenZoomSegment{1.3f, 1.6f, 1.5f, ManualFocusPoint{0.3f, 0.4f}}};
  }
};

ref::RectD rect_of(const AnimatedValue& x, const AnimatedValue& y, const AnimatedValue& w, const AnimatedValue& h) {
  return {x.current, y.current, x.current + w.current, y.current + h.current};
}

bool moved(const ref::RectD& a, const ref::RectD& b) {
  return std::abs(a.l - b.l) > 1 || std::abs(a.t - b.t) > 1 || std::abs(a.r - b.r) > 1 || std::abs(a.b - b.b) > 1;
}

// The frame that `state` describes (after `before`), drawn by the reference.
ref::Surface reference_frame(const FrameState& state, const FrameState* before, int width, int height) {
  ref::Surface surface(width, height);
  ref::gradient(surface, 117, 58, 136, 204, 43, 90);
  for (const RenderLayerState& l : state.layers) {
    ref::Layer layer;
    layer.sample = l.sample.get();
    layer.src = rect_of(l.crop_x, l.crop_y, l.crop_width, l.crop_height);
    layer.dst = rect_of(l.x, l.y, l.width, l.height);
    layer.radius = l.radius.current;
    layer.opacity = l.opacity.current;
    if (before != nullptr) {
      if (const RenderLayerState* p = find_layer_state(before->layers, l.id)) {
        const auto previous = rect_of(p->x, p->y, p->width, p->height);
        if (moved(layer.dst, previous)) layer.previous = previous;
      }
    }
    ref::draw(surface, layer);
  }
  if (state.cursor) {
    const CursorState& c = *state.cursor;
    ref::Layer cursor;
    cursor.sample = c.image.get();
    cursor.src = {0, 0, static_cast<double>(c.image->width()), static_cast<double>(c.image->height())};
    cursor.dst = rect_of(c.x, c.y, c.width, c.height);
    cursor.opacity = c.opacity.current;
    cursor.rotation = c.tilt.current;
    if (before != nullptr && before->cursor) {
      const auto previous = rect_of(before->cursor->x, before->cursor->y, before->cursor->width, before->cursor->height);
      if (moved(cursor.dst, previous)) cursor.previous = previous;
    }
    ref::draw(surface, cursor);
  }
  return surface;
}

TEST(Pixels, FramesMatchTheReference) {
  Scene scene;
  VideoPipeline pipeline(VideoPipelineConfig{std::nullopt, 30, 96, 54, 1, 1});
  // Frames where a layer moves (motion blur), fades, zooms, or the cursor leans.
  const std::set<std::uint32_t> checked{0, 3, 5, 13, 16, 25, 33, 37, 40, 44};
  std::set<std::string> seen;
  std::uint32_t index = 0;
  std::optional<FrameState> before;
  while (index < 48) {
    const std::uint32_t n = index;
    auto frame = run(pipeline.render_frame(index, scene.timeline, 2.0));
    ASSERT_TRUE(frame);
    const FrameState& state = *pipeline.previous();
    if (checked.contains(n)) {
      for (const auto& layer : state.layers) {
        if (layer.opacity.current > 0 && layer.opacity.current < 1) seen.insert("fade");
        if (layer.zoomed_rect.width > layer.layout_rect.width) seen.insert("zoom");
        if (before) {
          if (const RenderLayerState* p = find_layer_state(before->layers, layer.id)) {
            if (std::abs(p->x.current - layer.x.current) > 1) seen.insert("motion blur");
          }
        }
      }
      if (state.cursor && std::abs(state.cursor->tilt.current) > 0.05f) seen.insert("tilt");
      const ref::Surface expected = reference_frame(state, before ? &*before : nullptr, 96, 54);
      const ref::Difference d = ref::compare(*frame->first, expected);
      EXPECT_GE(d.within_3, 0.995) << "frame " << n;
      EXPECT_LE(d.largest, 16) << "frame " << n;
      EXPECT_TRUE(d.opaque) << "frame " << n;
    }
    before = state;
  }
  // The checked frames show every effect.
  EXPECT_EQ(seen, (std::set<std::string>{"fade", "motion blur", "tilt", "zoom"}));
}

// A 4 x 2 picture in either byte order.
std::shared_ptr<const tavmir_sample::VideoSample> picture(bool bgra) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t r = static_cast<std::uint8_t>(30 * i), g = static_cast<std::uint8_t>(200 - 20 * i), b = 90;
    const std::uint8_t a = i == 3 ? 128 : 255;  // one half transparent (premultiplied) pixel
    const std::uint8_t pr = static_cast<std::uint8_t>(r * a / 255), pg = static_cast<std::uint8_t>(g * a / 255),
                       pb = static_cast<std::uint8_t>(b * a / 255);
    const std::vector<std::uint8_t> px = bgra ? std::vector<std::uint8_t>{pb, pg, pr, a} : std::vector<std::uint8_t>{pr, pg, pb, a};
    bytes->insert(bytes->end(), px.begin(), px.end());
  }
  return tavmir_sample::make_memory_video_sample(
      bgra ? tavmir_sample::VideoSampleFormat::BGRA : tavmir_sample::VideoSampleFormat::RGBA, 4, 2, {0, 1},
      {tavmir_sample::VideoSamplePlane{*bytes, 16}}, bytes);
}

TEST(Pixels, BgraAndRgbaPicturesDrawAlike) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (const bool bgra : {false, true}) {
    video::compositor::Compositor engine;
    std::vector<std::uint8_t> pixels(40 * 30 * 4);
    engine.fill_solid(pixels.data(), 40, 30, {10, 20, 30});
    video::compositor::DrawOptions options;
    options.src = {1, 0, 4, 2};
    options.dst = {3.5f, 4.25f, 33.5f, 24.75f};
    options.radius = 5;
    options.opacity = 0.8f;
    options.shadow = true;
    const auto sample = picture(bgra);
    auto view = std::shared_ptr<const tavmir_sample::VideoSampleView>(sample->data()->view());
    const auto plane = view->planes()[0];
    engine.draw(pixels.data(), 40, 30,
                video::compositor::Image{plane.data.data(), plane.bytes_per_row, 4, 2, bgra, view}, options);
    frames.push_back(pixels);
  }
  EXPECT_EQ(frames[0], frames[1]);
}

// A 24 x 16 opaque picture of sharp stripes and a gradient, BGRA.
std::shared_ptr<const tavmir_sample::VideoSample> stripes() {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 24; ++x) {
      const std::uint8_t v = (x / 3 + y / 4) % 2 == 0 ? 250 : 10;
      bytes->insert(bytes->end(), {v, static_cast<std::uint8_t>(10 * x), static_cast<std::uint8_t>(15 * y), 255});
    }
  }
  return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 24, 16, {0, 1},
                                                 {tavmir_sample::VideoSamplePlane{*bytes, 24 * 4}}, bytes);
}

// A drawn BGRA surface against the reference.
ref::Difference difference(const std::vector<std::uint8_t>& pixels, int width, int height, const ref::Surface& expected) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(pixels);
  const auto frame = tavmir_sample::make_memory_video_sample(
      tavmir_sample::VideoSampleFormat::BGRA, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
      {0, 1}, {tavmir_sample::VideoSamplePlane{*bytes, static_cast<std::uint32_t>(width) * 4}}, bytes);
  return ref::compare(*frame, expected);
}

// The stripes drawn at `dst` (with a shadow, moved from `previous` if given) over a 64 x 36
// surface, against the reference.
ref::Difference single_drawing(const ref::RectD& dst, const std::optional<ref::RectD>& previous, double radius) {
  static const auto sample = stripes();
  const auto narrow = [](const ref::RectD& r) {
    return video::compositor::RectF{static_cast<float>(r.l), static_cast<float>(r.t), static_cast<float>(r.r),
                                    static_cast<float>(r.b)};
  };
  video::compositor::Compositor engine;
  std::vector<std::uint8_t> pixels(64 * 36 * 4);
  engine.fill_solid(pixels.data(), 64, 36, {40, 60, 80});
  video::compositor::DrawOptions options;
  options.src = {0, 0, 24, 16};
  options.dst = narrow(dst);
  if (previous) options.motion_blur_previous = narrow(*previous);
  options.radius = static_cast<float>(radius);
  options.shadow = true;
  auto view = std::shared_ptr<const tavmir_sample::VideoSampleView>(sample->data()->view());
  const auto plane = view->planes()[0];
  engine.draw(pixels.data(), 64, 36, video::compositor::Image{plane.data.data(), plane.bytes_per_row, 24, 16, true, view},
              options);

  ref::Surface expected(64, 36);
  ref::fill(expected, 40, 60, 80);
  ref::Layer layer;
  layer.sample = sample.get();
  layer.src = {0, 0, 24, 16};
  layer.dst = dst;
  layer.radius = radius;
  layer.previous = previous;
  ref::draw(expected, layer);
  return difference(pixels, 64, 36, expected);
}

// Single drawings against the reference: moves with and without a change of size (the
// motion blur's two ways), long and short (fewer samples), a picture that covers the surface (copied, its shadow hidden)
// against one that leaves a strip free (its shadow falls on the background), and blurred ones
// over the surface that just fail to cover it.
TEST(Pixels, SingleDrawingsMatchTheReference) {
  struct Case {
    const char* name;
    ref::RectD dst;
    std::optional<ref::RectD> previous;
    double radius;
  };
  const std::vector<Case> cases = {
      {"moved right and up", {10.3, 6.6, 40.3, 26.6}, ref::RectD{2.1, 9.4, 32.1, 29.4}, 4},
      {"moved diagonally by a pixel and a half", {10.3, 6.6, 40.3, 26.6}, ref::RectD{8.8, 5.1, 38.8, 25.1}, 0},
      {"grown while moving", {6, 4, 54, 34}, ref::RectD{20, 10, 44, 26}, 6},
      // Short motions with a change of size take fewer samples than the twenty.
      {"grown a little while moving", {6, 4, 54, 34}, ref::RectD{8.5, 5.5, 51.5, 32.5}, 6},
      {"grown by 6 pixels", {6, 4, 54, 34}, ref::RectD{9, 6, 51, 32}, 6},
      {"shrunk by 4 pixels", {6, 4, 54, 34}, ref::RectD{4, 2, 56, 36}, 6},
      // Long shrinks while moving (all twenty samples), with the corners of radius 3.
      {"shrunk while moving far", {6.25, 4.5, 54.25, 34.5}, ref::RectD{-23.75, -3, 60.25, 40.5}, 3},
      {"shrunk while moving past the top left", {-5.5, -3.25, 30.5, 20.75}, ref::RectD{-20, -12, 36, 28}, 3},
      {"shrunk to a sixth while moving (mip levels)", {20.5, 10.25, 24.5, 13}, ref::RectD{10, 4, 30, 18}, 3},
      {"zoomed past the surface a little", {-10.5, -6.25, 74.5, 42.25}, ref::RectD{-7, -4, 71, 40}, 0},
      {"reduced three times (between mip levels)", {20.5, 10.25, 28.5, 15.6}, std::nullopt, 1},
      {"reduced five times", {20.5, 10.25, 25.3, 13.45}, std::nullopt, 0},
      {"covering the surface", {-2, -3, 66, 40}, std::nullopt, 0},
      {"covering all but a strip", {-2, -3, 66, 30}, std::nullopt, 0},
      // Blurred over the whole surface but for a see-through edge, where the shadow shows
      // (cast in part from outside the surface, above it).
      {"zoomed over the surface, its left edge blurred through", {-0.5, -3.25, 70.5, 40.25}, ref::RectD{3, -1, 70.5, 38}, 0},
      {"moved over the surface, its trail past the right edge", {-6.5, -4.25, 66.5, 40.25},
       ref::RectD{-12.5, -4.25, 60.5, 40.25}, 0},
      {"moved far over the surface, its trail past the right edge", {-6.5, -4.25, 66.5, 40.25},
       ref::RectD{-30.5, -4.25, 42.5, 40.25}, 0},
  };
  for (const Case& c : cases) {
    const ref::Difference d = single_drawing(c.dst, c.previous, c.radius);
    EXPECT_GE(d.within_3, 0.995) << c.name;
    EXPECT_LE(d.largest, 16) << c.name;
  }
}

// What a drawing can change lies within its reach, with its shadow, motion blur and turn,
// partly off the surface too: the box a frame keeps from under its cursor.
TEST(Pixels, DrawingsChangeNothingOutsideTheirReach) {
  constexpr int kWidth = 160;
  constexpr int kHeight = 120;
  std::vector<std::uint8_t> picture(20 * 14 * 4);
  for (std::size_t i = 0; i < picture.size(); i += 4) {
    const auto alpha = static_cast<std::uint8_t>(i % 3 == 0 ? 255 : 90 + i % 100);
    picture[i] = static_cast<std::uint8_t>(i * 7 % alpha);
    picture[i + 1] = static_cast<std::uint8_t>(i * 13 % alpha);
    picture[i + 2] = static_cast<std::uint8_t>(i % alpha);
    picture[i + 3] = alpha;
  }
  video::compositor::Image image{picture.data(), 20 * 4, 20, 14, true, nullptr};
  struct Case {
    const char* name;
    video::compositor::RectF dst;
    std::optional<video::compositor::RectF> previous;
    float degrees;
    bool shadow;
  };
  const std::vector<Case> cases = {
      {"still, no shadow", {40.5, 30.25, 60.5, 44.25}, std::nullopt, 0, false},
      {"still, with its shadow", {40.5, 30.25, 60.5, 44.25}, std::nullopt, 0, true},
      {"moved, with its shadow", {70.5, 50.25, 94.5, 66.25}, video::compositor::RectF{40, 30, 60, 44}, 0, true},
      {"turned, with its shadow", {70.5, 50.25, 94.5, 66.25}, std::nullopt, 25, true},
      {"turned back while moving", {70.5, 50.25, 94.5, 66.25}, video::compositor::RectF{52, 41, 76, 57}, -40, true},
      {"past the top left corner", {-8.5, -6.25, 11.5, 7.75}, video::compositor::RectF{-2, 1, 18, 15}, 12, true},
      {"past the bottom right corner", {150.5, 112.5, 170.5, 126.5}, std::nullopt, 80, true},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> surface(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < surface.size(); ++i) surface[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 31 % 251);
    const std::vector<std::uint8_t> before = surface;
    video::compositor::DrawOptions options;
    options.src = {0, 0, 20, 14};
    options.dst = c.dst;
    options.motion_blur_previous = c.previous;
    options.shadow = c.shadow;
    options.rotation_degrees = c.degrees;
    options.pivot_x = c.dst.l;
    options.pivot_y = c.dst.t;
    video::compositor::Compositor engine;
    engine.draw(surface.data(), kWidth, kHeight, image, options);
    const video::compositor::PixelBox reach = video::compositor::Compositor::reach_of(kWidth, kHeight, options);
    EXPECT_TRUE(reach.x0 >= 0 && reach.y0 >= 0 && reach.x1 <= kWidth && reach.y1 <= kHeight) << c.name;
    int changed = 0;
    int outside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 4;
        if (std::memcmp(&surface[at], &before[at], 4) == 0) continue;
        ++changed;
        if (x < reach.x0 || x >= reach.x1 || y < reach.y0 || y >= reach.y1) ++outside;
      }
    }
    EXPECT_GT(changed, 0) << c.name;
    EXPECT_EQ(outside, 0) << c.name;
  }
}

// Motions under 20 pixels take fewer samples than the twenty (0.4 pixels apart along the
// longest motion, the stretch they cover kept): changes of size and moves of a fraction of a
// pixel up to past the twenty, along and across the stripes, against the reference's twenty.
TEST(Pixels, ShortMotionsMatchTheReference) {
  const ref::RectD dst{6.25, 4.5, 54.25, 34.5};
  for (const double d : {0.3, 0.7, 1.2, 2.0, 2.6, 4.0, 7.5, 10.0, 13.0, 19.0, 25.0}) {
    const std::vector<std::pair<std::string, ref::RectD>> previous = {
        {"grown", {dst.l + d / 2, dst.t + d / 3, dst.r - d / 2, dst.b - d / 3}},
        {"shrunk while moving", {dst.l - d, dst.t - d / 4, dst.r + d / 5, dst.b + d / 5}},
        {"grown across", {dst.l, dst.t + d / 2, dst.r, dst.b - d / 2}},
        {"moved", {dst.l - d, dst.t + d * 0.625, dst.r - d, dst.b + d * 0.625}},
        {"moved along", {dst.l + d, dst.t, dst.r + d, dst.b}},
        {"moved while growing a hair", {dst.l - d, dst.t + d * 0.6, dst.r - d + 0.004, dst.b + d * 0.6 + 0.003}},
    };
    for (const auto& [name, before] : previous) {
      const ref::Difference diff = single_drawing(dst, before, 3);
      EXPECT_GE(diff.within_3, 0.995) << name << " by " << d;
      EXPECT_LE(diff.largest, 16) << name << " by " << d;
    }
  }
}

// A picture drawn at its own size on whole pixels is its own pixels (an RGBA one with red and
// blue swapped), also where part of it lies off the surface or it has rounded corners; the
// corners and the rest of the surface still follow the reference.
TEST(Pixels, PicturesAtTheirOwnSizeAreCopied) {
  struct Case {
    const char* name;
    float x, y, radius;
  };
  const std::vector<Case> cases = {
      {"inside", 5, 3, 0}, {"past the top left", -4, -2, 0}, {"past the bottom right", 30, 20, 0}, {"rounded", 5, 3, 4}};
  const auto bgra_sample = stripes();
  for (const bool bgra : {true, false}) {
    // The same picture in the other byte order.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(bgra_sample->data()->view()->planes()[0].data.begin(),
                                                             bgra_sample->data()->view()->planes()[0].data.end());
    if (!bgra) {
      for (std::size_t i = 0; i < bytes->size(); i += 4) std::swap((*bytes)[i], (*bytes)[i + 2]);
    }
    const auto sample = tavmir_sample::make_memory_video_sample(
        bgra ? tavmir_sample::VideoSampleFormat::BGRA : tavmir_sample::VideoSampleFormat::RGBA, 24, 16, {0, 1},
        {tavmir_sample::VideoSamplePlane{*bytes, 24 * 4}}, bytes);
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (bgra ? " BGRA" : " RGBA");
      video::compositor::Compositor engine;
      std::vector<std::uint8_t> pixels(40 * 30 * 4);
      engine.fill_solid(pixels.data(), 40, 30, {40, 60, 80});
      video::compositor::DrawOptions options;
      options.src = {0, 0, 24, 16};
      options.dst = {c.x, c.y, c.x + 24, c.y + 16};
      options.radius = c.radius;
      options.shadow = true;
      auto view = std::shared_ptr<const tavmir_sample::VideoSampleView>(sample->data()->view());
      const auto plane = view->planes()[0];
      engine.draw(pixels.data(), 40, 30, video::compositor::Image{plane.data.data(), plane.bytes_per_row, 24, 16, bgra, view},
                  options);
      const auto source = bgra_sample->data()->view()->planes()[0].data;
      int compared = 0;
      for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
          const int sx = x - static_cast<int>(c.x);
          const int sy = y - static_cast<int>(c.y);
          // Clear of the rounded corners.
          const bool in_corner = (sx < c.radius || sx >= 24 - c.radius) && (sy < c.radius || sy >= 16 - c.radius);
          if (sx < 0 || sx >= 24 || sy < 0 || sy >= 16 || in_corner) continue;
          ++compared;
          ASSERT_EQ(0, std::memcmp(&pixels[(y * 40 + x) * 4], &source[(sy * 24 + sx) * 4], 4))
              << name << " at " << x << "," << y;
        }
      }
      EXPECT_GE(compared, 100) << name;
      ref::Surface expected(40, 30);
      ref::fill(expected, 40, 60, 80);
      ref::Layer layer;
      layer.sample = bgra_sample.get();
      layer.src = {0, 0, 24, 16};
      layer.dst = {c.x, c.y, c.x + 24.0, c.y + 16.0};
      layer.radius = c.radius;
      ref::draw(expected, layer);
      const ref::Difference d = difference(pixels, 40, 30, expected);
      EXPECT_GE(d.within_3, 0.995) << name;
      EXPECT_LE(d.largest, 16) << name;
    }
  }
}

// A picture at its own size over the whole surface hides what lies under it: it is copied
// straight onto the surface, and only when nothing of what lies under it could show;
// otherwise it is drawn as any other. The surface is 43 pixels wide, so that rows end in a
// few pixels past the vectors' blocks; a transparent pixel is found in a block's first or
// last place and in that tail, on the AVX2 and the plain path.
TEST(Pixels, APictureOverTheWholeSurfaceHidesWhatLiesUnder) {
  struct Case {
    const char* name;
    float radius, opacity;
    int hole;  // the surface column of one transparent pixel in row 10, or -1
    bool covers;
  };
  const Case cases[] = {{"opaque", 0, 1, -1, true},
                        {"a transparent pixel", 0, 1, 20, false},
                        {"a transparent pixel at a block's end", 0, 1, 7, false},
                        {"a transparent pixel in the row's tail", 0, 1, 42, false},
                        {"rounded", 3, 1, -1, false},
                        {"faded", 0, 0.5f, -1, false}};
  constexpr int kWidth = 43;
  // The picture's part from (4, 3) over a 43 x 30 surface.
  const auto cover_options = [](float radius, float opacity) {
    video::compositor::DrawOptions o;
    o.src = {4, 3, 4 + kWidth, 33};
    o.dst = {0, 0, kWidth, 30};
    o.radius = radius;
    o.opacity = opacity;
    o.shadow = true;
    return o;
  };
  // 48 x 36 pixels.
  const auto bgra_bytes = [](int hole) {
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < 36; ++y) {
      for (int x = 0; x < 48; ++x) {
        const std::uint8_t v = (x / 3 + y / 4) % 2 == 0 ? 250 : 10;
        bytes.insert(bytes.end(), {v, static_cast<std::uint8_t>(5 * x), static_cast<std::uint8_t>(7 * y), 255});
      }
    }
    if (hole >= 0) std::fill_n(bytes.begin() + (13 * 48 + 4 + hole) * 4, 4, 0);
    return bytes;
  };
  for (const Case& c : cases) {
    const auto bgra_sample = [&] {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(bgra_bytes(c.hole));
      return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 48, 36, {0, 1},
                                                     {tavmir_sample::VideoSamplePlane{*bytes, 48 * 4}}, bytes);
    }();
    for (const auto& [bgra, wide] : {std::pair{true, true}, {false, true}, {true, false}, {false, false}}) {
      const std::string name = std::string(c.name) + (bgra ? " BGRA" : " RGBA") + (wide ? "" : " plain");
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(bgra_bytes(c.hole));
      if (!bgra) {
        for (std::size_t i = 0; i < bytes->size(); i += 4) std::swap((*bytes)[i], (*bytes)[i + 2]);
      }
      const video::compositor::DrawOptions options = cover_options(c.radius, c.opacity);
      const video::compositor::Image image{bytes->data(), 48 * 4, 48, 36, bgra, bytes};
      video::compositor::Compositor engine;
      engine.set_wide_vectors(wide);
      std::vector<std::uint8_t> pixels(kWidth * 30 * 4);
      engine.fill_solid(pixels.data(), kWidth, 30, {40, 60, 80});
      EXPECT_EQ(engine.cover(pixels.data(), kWidth, 30, image, options), c.covers) << name;
      if (!c.covers) {
        // Drawn over in full, as a frame does.
        engine.fill_solid(pixels.data(), kWidth, 30, {40, 60, 80});
        engine.draw(pixels.data(), kWidth, 30, image, options);
      } else {
        const auto source = bgra_sample->data()->view()->planes()[0].data;
        for (int y = 0; y < 30; ++y) {
          ASSERT_EQ(0, std::memcmp(&pixels[y * kWidth * 4], &source[((y + 3) * 48 + 4) * 4], kWidth * 4))
              << name << " row " << y;
        }
      }
      ref::Surface expected(kWidth, 30);
      ref::fill(expected, 40, 60, 80);
      ref::Layer layer;
      layer.sample = bgra_sample.get();
      layer.src = {4, 3, 4 + kWidth, 33};
      layer.dst = {0, 0, kWidth, 30};
      layer.radius = c.radius;
      layer.opacity = c.opacity;
      ref::draw(expected, layer);
      const ref::Difference d = difference(pixels, kWidth, 30, expected);
      EXPECT_GE(d.within_3, 0.995) << name;
      EXPECT_LE(d.largest, 16) << name;
    }
  }
}

// A layer that sprang back from a zoom rests a hair's breadth off whole pixels: its picture
// still covers the surface as is, copied, and the copy is exactly what drawing it gives. Off
// by more than the kernels' weights can hide, it is drawn.
TEST(Pixels, APictureAHairOffWholePixelsStillCovers) {
  constexpr int kWidth = 43;
  constexpr int kHeight = 30;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 48; ++x) {
      const std::uint8_t v = (x / 3 + y / 4) % 2 == 0 ? 250 : 10;
      bytes->insert(bytes->end(), {v, static_cast<std::uint8_t>(5 * x), static_cast<std::uint8_t>(7 * y), 255});
    }
  }
  const video::compositor::Image image{bytes->data(), 48 * 4, 48, 36, true, bytes};
  struct Case {
    const char* name;
    video::compositor::RectF src;
    video::compositor::RectF dst;
    bool covers;
  };
  const float w = kWidth;
  const float h = kHeight;
  const Case cases[] = {
      {"on whole pixels", {4, 3, 4 + w, 3 + h}, {0, 0, w, h}, true},
      {"edges a hair inside", {4, 3, 4 + w, 3 + h}, {0.000123f, 0.0001f, w - 0.000122f, h - 0.00009f}, true},
      {"edges a hair outside", {4, 3, 4 + w, 3 + h}, {-0.000123f, -0.0001f, w + 0.00012f, h + 0.0002f}, true},
      {"crop a hair off", {4.0002f, 2.9999f, 4 + w - 0.0001f, 3 + h + 0.0001f}, {0.0001f, 0, w, h - 0.0001f}, true},
      {"at the picture's corner", {-0.0001f, 0.0001f, w - 0.0001f, h}, {0, 0.0001f, w, h}, true},
      {"edges a hundredth off", {4, 3, 4 + w, 3 + h}, {0.01f, 0, w, h}, false},
      {"crop a hundredth off", {4.01f, 3, 4 + w + 0.01f, 3 + h}, {0, 0, w, h}, false},
      {"a pixel off", {5, 3, 5 + w, 3 + h}, {1, 0, w + 1, h}, false},
  };
  for (const Case& c : cases) {
    for (const bool wide : {true, false}) {
      const std::string name = std::string(c.name) + (wide ? "" : " plain");
      video::compositor::DrawOptions options;
      options.src = c.src;
      options.dst = c.dst;
      options.shadow = true;
      std::vector<std::uint8_t> drawn(kWidth * kHeight * 4);
      {
        video::compositor::Compositor engine;
        engine.set_wide_vectors(wide);
        engine.fill_solid(drawn.data(), kWidth, kHeight, {40, 60, 80});
        engine.draw(drawn.data(), kWidth, kHeight, image, options);
      }
      video::compositor::Compositor engine;
      engine.set_wide_vectors(wide);
      std::vector<std::uint8_t> copied(kWidth * kHeight * 4);
      engine.fill_solid(copied.data(), kWidth, kHeight, {40, 60, 80});
      EXPECT_EQ(engine.cover(copied.data(), kWidth, kHeight, image, options), c.covers) << name;
      if (c.covers) {
        EXPECT_EQ(copied, drawn) << name;
      }
    }
  }
  // A decoded picture of the surface's size a hair off its place is converted straight onto
  // the surface.
  video::compositor::DrawOptions options;
  options.src = {0.0001f, 0, w - 0.0001f, h};
  options.dst = {0, -0.0002f, w, h + 0.0001f};
  EXPECT_TRUE(video::compositor::Compositor::covers_as_is(kWidth, kHeight, kWidth, kHeight, options));
  options.dst.l = 0.25f;
  EXPECT_FALSE(video::compositor::Compositor::covers_as_is(kWidth, kHeight, kWidth, kHeight, options));
}

// What the compositor keeps between drawings (corner masks, shadow grids, layer buffers)
// never leaks into the next: a series of drawings on one compositor, each against the same
// drawing by a fresh one. Sizes, places, radii, opacities and motions change between them,
// and some repeat an earlier drawing exactly; the layer buffers of a drawing are not cleared
// for the next, which writes every pixel of them.
TEST(Pixels, KeptMasksFollowChanges) {
  struct Step {
    video::compositor::RectF dst;
    float radius;
    float opacity;
    std::optional<video::compositor::RectF> previous = std::nullopt;
  };
  const std::vector<Step> steps = {
      {{10.3f, 6.6f, 40.3f, 26.6f}, 6, 1},     // first
      {{10.3f, 6.6f, 40.3f, 26.6f}, 6, 1},     // again: kept corners and shadow
      {{10.3f, 6.6f, 44.3f, 29.6f}, 6, 1},     // larger
      {{12.8f, 4.1f, 42.8f, 24.1f}, 6, 1},     // the first size, moved within a pixel
      {{13.3f, 7.6f, 43.3f, 27.6f}, 6, 1},     // the first, moved by whole pixels
      {{10.3f, 6.6f, 40.3f, 26.6f}, 9, 1},     // another radius
      {{10.3f, 6.6f, 40.3f, 26.6f}, 6, 0.5f},  // fainter: another shadow
      {{10.3f, 6.6f, 40.3f, 26.6f}, 6, 1},     // the first again
      // Blurred: grown over the surface, then moved, then shrunk into a corner of it.
      {{-8.5f, -5.25f, 72.5f, 41.25f}, 4, 1, video::compositor::RectF{2, 1, 62, 35}},
      {{20.5f, 8.25f, 50.5f, 28.25f}, 4, 1, video::compositor::RectF{12.25f, 11.5f, 42.25f, 31.5f}},
      {{30.5f, 18.25f, 45.5f, 28.25f}, 2, 0.8f, video::compositor::RectF{20.5f, 8.25f, 50.5f, 28.25f}},
      {{10.3f, 6.6f, 40.3f, 26.6f}, 6, 1},     // the first again
  };
  const auto sample = stripes();
  auto view = std::shared_ptr<const tavmir_sample::VideoSampleView>(sample->data()->view());
  const auto plane = view->planes()[0];
  const video::compositor::Image image{plane.data.data(), plane.bytes_per_row, 24, 16, true, view};
  const auto draw = [&](video::compositor::Compositor& engine, const Step& step) {
    std::vector<std::uint8_t> pixels(64 * 36 * 4);
    engine.fill_solid(pixels.data(), 64, 36, {40, 60, 80});
    video::compositor::DrawOptions options;
    options.src = {0, 0, 24, 16};
    options.dst = step.dst;
    options.radius = step.radius;
    options.opacity = step.opacity;
    options.motion_blur_previous = step.previous;
    options.shadow = true;
    engine.draw(pixels.data(), 64, 36, image, options);
    return pixels;
  };
  video::compositor::Compositor kept;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    video::compositor::Compositor fresh;
    EXPECT_EQ(draw(kept, steps[i]), draw(fresh, steps[i])) << "step " << i;
  }
}

// A background filled when first needed leaves the pixels of one filled at once: under a
// drawing that shows it, a turned one, one that covers the surface (blurred or not, when it
// is never made) and when nothing is drawn.
TEST(Pixels, LaterFillsLeaveTheSamePixels) {
  const auto sample = stripes();
  auto view = std::shared_ptr<const tavmir_sample::VideoSampleView>(sample->data()->view());
  const auto plane = view->planes()[0];
  const video::compositor::Image image{plane.data.data(), plane.bytes_per_row, 24, 16, true, view};
  struct Case {
    const char* name;
    std::optional<video::compositor::DrawOptions> options;
  };
  const auto options = [](video::compositor::RectF dst, std::optional<video::compositor::RectF> previous,
                          float rotation) {
    video::compositor::DrawOptions o;
    o.src = {0, 0, 24, 16};
    o.dst = dst;
    o.motion_blur_previous = previous;
    o.radius = rotation != 0 ? 2 : 0;
    o.shadow = true;
    o.rotation_degrees = rotation;
    o.pivot_x = dst.l;
    o.pivot_y = dst.t;
    return o;
  };
  const std::vector<Case> cases = {
      {"a layer", options({10.3f, 6.6f, 40.3f, 26.6f}, std::nullopt, 0)},
      {"a turned layer", options({10.3f, 6.6f, 40.3f, 26.6f}, std::nullopt, 12)},
      {"a layer over the surface", options({-4, -3, 68, 40}, std::nullopt, 0)},
      {"a blurred layer over the surface", options({-6, -4, 70, 41}, video::compositor::RectF{-4, -3, 68, 40}, 0)},
      {"nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool solid : {false, true}) {
      std::vector<std::uint8_t> frames[2];
      for (const bool later : {false, true}) {
        video::compositor::Compositor engine;
        auto& pixels = frames[later ? 1 : 0];
        pixels.assign(64 * 36 * 4, 7);
        const std::optional<video::compositor::Color> end =
            solid ? std::nullopt : std::optional<video::compositor::Color>(video::compositor::Color{204, 43, 90});
        if (later) {
          engine.fill_later(pixels.data(), 64, 36, {117, 58, 136}, end);
        } else if (end) {
          engine.fill_gradient(pixels.data(), 64, 36, {117, 58, 136}, *end);
        } else {
          engine.fill_solid(pixels.data(), 64, 36, {117, 58, 136});
        }
        if (c.options) engine.draw(pixels.data(), 64, 36, image, *c.options);
        engine.settle();
      }
      EXPECT_EQ(frames[0], frames[1]) << c.name << (solid ? " on a solid colour" : " on the gradient");
    }
  }
}

// The layers are drawn into buffers kept from earlier drawings, not cleared: a drawing leaves
// the same pixels after another one (of opaque pixels over every box it could read) as in a
// fresh compositor. Blurred layers over the whole surface that just fail to cover it make
// their margin and shadow only where they show; moves without and with a change of size, and
// with their see-through edge on either side of the surface.
TEST(Pixels, KeptBuffersLeaveNoTrace) {
  const auto sample = stripes();
  auto view = std::shared_ptr<const tavmir_sample::VideoSampleView>(sample->data()->view());
  const auto plane = view->planes()[0];
  const video::compositor::Image image{plane.data.data(), plane.bytes_per_row, 24, 16, true, view};
  using video::compositor::RectF;
  const auto options = [](RectF dst, std::optional<RectF> previous) {
    video::compositor::DrawOptions o;
    o.src = {0, 0, 24, 16};
    o.dst = dst;
    o.motion_blur_previous = previous;
    o.shadow = true;
    return o;
  };
  struct Case {
    const char* name;
    video::compositor::DrawOptions options;
  };
  const std::vector<Case> cases = {
      {"zoomed, the left edge blurred through", options({-0.5f, -3.25f, 70.5f, 40.25f}, RectF{3, -1, 70.5f, 38})},
      {"zoomed, the bottom right edges blurred through", options({-9.5f, -8.25f, 64, 36}, RectF{-7, -6, 62.5f, 34.5f})},
      {"moved right, its trail past the right edge", options({-6.5f, -4.25f, 66.5f, 40.25f}, RectF{-12.5f, -4.25f, 60.5f, 40.25f})},
      {"moved up, its trail past the top edge", options({-6.5f, -8.25f, 70.5f, 38.25f}, RectF{-6.5f, -2.25f, 70.5f, 44.25f})},
      {"moved over the surface, covering it", options({-16.5f, -12.25f, 80.5f, 48.25f}, RectF{-12.5f, -10.25f, 84.5f, 50.25f})},
  };
  // Opaque white over more than any case reads.
  auto white = std::make_shared<std::vector<std::uint8_t>>(std::size_t{256} * 256 * 4, 255);
  const video::compositor::Image blank{white->data(), 256 * 4, 256, 256, true, white};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> frames[2];
    for (const bool kept : {false, true}) {
      video::compositor::Compositor engine;
      auto& pixels = frames[kept ? 1 : 0];
      pixels.assign(64 * 36 * 4, 0);
      if (kept) {
        video::compositor::DrawOptions o;
        o.src = {0, 0, 256, 256};
        o.dst = {-100, -100, 156, 156};
        o.motion_blur_previous = RectF{-96, -98, 160, 158};
        o.shadow = true;
        engine.draw(pixels.data(), 64, 36, blank, o);
      }
      engine.fill_gradient(pixels.data(), 64, 36, {117, 58, 136}, {204, 43, 90});
      engine.draw(pixels.data(), 64, 36, image, c.options);
    }
    EXPECT_EQ(frames[0], frames[1]) << c.name;
  }
}

// The motion blur's AVX2 path and its plain one give the same pixels: changes of size that
// keep neighbouring columns together (four at a time) and that spread them apart, a move,
// on surfaces whose width is no multiple of four (one also wider than the columns the wide
// path blurs at a time), over a picture of uneven, partly transparent pixels.
TEST(Pixels, WideAndPlainBlursAgree) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the processor has no AVX2";
  constexpr int kHeight = 100;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      const auto a = static_cast<std::uint8_t>(x < 8 ? 128 : 255);
      const auto v = [&](int k) { return static_cast<std::uint8_t>(((x * 37 + y * 91 + k * 53) ^ (x * y)) % (a + 1)); };
      bytes->insert(bytes->end(), {v(0), v(1), v(2), a});
    }
  }
  const auto sample = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 96, 64, {0, 1},
                                                              {tavmir_sample::VideoSamplePlane{*bytes, 96 * 4}}, bytes);
  auto view = std::shared_ptr<const tavmir_sample::VideoSampleView>(sample->data()->view());
  const auto plane = view->planes()[0];
  const video::compositor::Image image{plane.data.data(), plane.bytes_per_row, 96, 64, true, view};
  struct Case {
    const char* name;
    int width;  // of the surface
    video::compositor::RectF dst;
    video::compositor::RectF previous;
  };
  const std::vector<Case> cases = {
      {"grown a little past the surface", 157, {-20.3f, -12.6f, 181.7f, 113.4f}, {-14, -9, 176, 110}},
      {"shrunk", 157, {10.5f, 5.25f, 140.5f, 90.25f}, {0, -2, 150, 96}},
      {"grown a lot", 157, {5, 5, 150, 95}, {60, 40, 80, 55}},
      {"moved", 157, {20.5f, 10.75f, 130.5f, 80.75f}, {12.25f, 15.5f, 122.25f, 85.5f}},
      {"grown past a wide surface", 611, {-30.4f, -10.2f, 650.1f, 108.7f}, {-22, -6, 640, 104}},
      {"shrunk on a wide surface", 611, {40.5f, 3.25f, 570.5f, 92.25f}, {25, -2, 590, 96}},
      {"grown from the surface to far outside it", 157, {900.5f, 20.25f, 1100.5f, 95.25f}, {10, 10, 120, 90}},
  };
  for (const Case& c : cases) {
    const int width = c.width;
    std::vector<std::uint8_t> frames[2];
    for (const bool wide : {true, false}) {
      video::compositor::Compositor engine;
      engine.set_wide_vectors(wide);
      auto& pixels = frames[wide ? 0 : 1];
      pixels.resize(width * kHeight * 4);
      engine.fill_solid(pixels.data(), width, kHeight, {40, 60, 80});
      video::compositor::DrawOptions options;
      options.src = {0, 0, 96, 64};
      options.dst = c.dst;
      options.motion_blur_previous = c.previous;
      options.radius = 7;
      options.opacity = 0.9f;
      options.shadow = true;
      engine.draw(pixels.data(), width, kHeight, image, options);
    }
    EXPECT_EQ(frames[0], frames[1]) << c.name;
  }
}

// A picture reduced more than twice is sampled from two levels of its chain, each in fixed
// point: the wide and the plain path, BGRA and RGBA, draw the same pixels, and they follow
// the reference. Reduced three times on whole pixels, every row of the first level lies on a
// source row's centre.
TEST(Pixels, ReducedPicturesDrawAlike) {
  constexpr int kWidth = 61;
  constexpr int kHeight = 40;
  const auto pixels_of = [](bool bgra) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 96; ++x) {
        const auto a = static_cast<std::uint8_t>(y < 6 ? 128 : 255);
        const auto v = [&](int k) { return static_cast<std::uint8_t>(((x * 37 + y * 91 + k * 53) ^ (x * y)) % (a + 1)); };
        if (bgra) {
          bytes->insert(bytes->end(), {v(0), v(1), v(2), a});
        } else {
          bytes->insert(bytes->end(), {v(2), v(1), v(0), a});
        }
      }
    }
    return bytes;
  };
  const auto bgra_bytes = pixels_of(true);
  const auto sample = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 96, 64, {0, 1},
                                                              {tavmir_sample::VideoSamplePlane{*bgra_bytes, 96 * 4}},
                                                              bgra_bytes);
  for (const video::compositor::RectF dst : {video::compositor::RectF{3.5f, 2.25f, 40.4f, 26.85f},
                                             video::compositor::RectF{10.2f, 8.6f, 29.4f, 21.4f},
                                             video::compositor::RectF{2, 1, 34, 1 + 64 / 3.0f}}) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& [bgra, wide] : {std::pair{true, true}, {false, true}, {true, false}, {false, false}}) {
      const auto bytes = bgra ? bgra_bytes : pixels_of(false);
      video::compositor::Compositor engine;
      engine.set_wide_vectors(wide);
      std::vector<std::uint8_t> pixels(kWidth * kHeight * 4);
      engine.fill_solid(pixels.data(), kWidth, kHeight, {40, 60, 80});
      video::compositor::DrawOptions options;
      options.src = {0, 0, 96, 64};
      options.dst = dst;
      options.radius = 3;
      options.opacity = 0.9f;
      options.shadow = true;
      engine.draw(pixels.data(), kWidth, kHeight, video::compositor::Image{bytes->data(), 96 * 4, 96, 64, bgra, bytes},
                  options);
      frames.push_back(pixels);
    }
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[0], frames[i]) << dst.width() << " way " << i;
    ref::Surface expected(kWidth, kHeight);
    ref::fill(expected, 40, 60, 80);
    ref::Layer layer;
    layer.sample = sample.get();
    layer.src = {0, 0, 96, 64};
    layer.dst = {dst.l, dst.t, dst.r, dst.b};
    layer.radius = 3;
    layer.opacity = 0.9;
    ref::draw(expected, layer);
    const ref::Difference d = difference(frames[0], kWidth, kHeight, expected);
    EXPECT_GE(d.within_3, 0.995) << dst.width();
    EXPECT_LE(d.largest, 16) << dst.width();
  }
}

// The two threads take chunks of rows in turn: every row is done once, and a failure in
// any chunk comes back to the caller.
TEST(Pixels, RowBandsDoEveryRowOnce) {
  video::compositor::RowBands bands;
  for (const int rows : {0, 1, 15, 16, 17, 1000, 1081}) {
    std::vector<std::atomic<int>> done(static_cast<std::size_t>(rows) + 10);
    bands.run(5, 5 + rows, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) done[static_cast<std::size_t>(y)].fetch_add(1);
    });
    for (int y = 0; y < rows + 10; ++y) EXPECT_EQ(done[static_cast<std::size_t>(y)].load(), y >= 5 && y < 5 + rows ? 1 : 0) << rows << " " << y;
  }
  for (const int failing : {0, 500, 999}) {
    EXPECT_THROW(bands.run(0, 1000,
                           [&](int y0, int y1) {
                             if (y0 <= failing && failing < y1) throw std::runtime_error("row");
                           }),
                 std::runtime_error);
  }
  // Still usable after a failure.
  std::atomic<int> count{0};
  bands.run(0, 100, [&](int y0, int y1) { count.fetch_add(y1 - y0); });
  EXPECT_EQ(count.load(), 100);
}

// Heap frames are drawn into the buffers of earlier frames once no sample holds them: every
// frame equals the same frame drawn where nothing is reused, a frame still held is never drawn
// over, and a let-go buffer is taken again.
TEST(Pixels, HeapFramesReuseOnlyLetGoBuffers) {
  Scene scene;
  VideoPipeline fresh(VideoPipelineConfig{std::nullopt, 30, 96, 54, 1, 1});
  VideoPipeline reusing(VideoPipelineConfig{std::nullopt, 30, 96, 54, 1, 1});
  using Frame = std::shared_ptr<const tavmir_sample::VideoSample>;
  const auto bytes_of = [](const Frame& f) {
    const auto data = f->data()->view()->planes()[0].data;
    return std::vector<std::uint8_t>(data.begin(), data.end());
  };
  std::vector<Frame> all;  // every fresh frame stays alive: nothing to reuse
  std::vector<std::pair<Frame, std::vector<std::uint8_t>>> held;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  const std::uint8_t* let_go = nullptr;
  bool taken_again = false;
  // Through every layout, the full-screen one (copied over the surface) last.
  while (a < 48) {
    const std::uint32_t n = a;
    auto expected = run(fresh.render_frame(a, scene.timeline, 2.0));
    auto frame = run(reusing.render_frame(b, scene.timeline, 2.0));
    ASSERT_TRUE(expected && frame);
    const auto got = bytes_of(frame->first);
    EXPECT_EQ(got, bytes_of(expected->first)) << "frame " << n;
    const std::uint8_t* at = frame->first->data()->view()->planes()[0].data.data();
    if (at == let_go) taken_again = true;
    all.push_back(std::move(expected->first));
    if (n % 5 == 0) {
      held.emplace_back(std::move(frame->first), got);
    } else {
      let_go = at;
    }
  }
  EXPECT_TRUE(taken_again);
  for (const auto& [frame, bytes] : held) EXPECT_EQ(bytes_of(frame), bytes);
}

// Pictures converted where they are drawn (an export's sources) give the frames of pictures
// converted ahead, through every layout, drawn enlarged and reduced (from the mip chain), at
// 60 frames a second, where every picture is drawn twice.
TEST(Pixels, PicturesConvertedWhereDrawnGiveTheSameFrames) {
  Scene scene;
  for (const auto& [width, height] : {std::pair{96u, 54u}, std::pair{22u, 12u}}) {
    VideoPipeline ahead(VideoPipelineConfig{std::nullopt, 60, width, height, 1, 1, true});
    VideoPipeline where_drawn(VideoPipelineConfig{std::nullopt, 60, width, height, 1, 1, false});
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    while (a < 96) {
      const std::uint32_t n = a;
      auto expected = run(ahead.render_frame(a, scene.timeline, 2.0));
      auto frame = run(where_drawn.render_frame(b, scene.timeline, 2.0));
      ASSERT_TRUE(expected && frame);
      const auto x = expected->first->data()->view()->planes()[0].data;
      const auto y = frame->first->data()->view()->planes()[0].data;
      ASSERT_EQ(x.size(), y.size());
      EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size()), 0) << width << " frame " << n;
    }
  }
}

// The mip levels of a picture reduced more than twice are boxed alike eight, four and one
// pixel at a time: a picture of uneven pixels and odd sides drawn reduced three and six
// times gives the same pixels through the AVX2 path and the plain one.
TEST(Pixels, WideAndPlainMipLevelsAgree) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the processor has no AVX2";
  constexpr int kSide = 61;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int y = 0; y < 37; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const auto v = [&](int k) { return static_cast<std::uint8_t>(((x * 37 + y * 91 + k * 53) ^ (x * y)) % 256); };
      bytes->insert(bytes->end(), {v(0), v(1), v(2), 255});
    }
  }
  const auto sample = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, kSide, 37, {0, 1},
                                                              {tavmir_sample::VideoSamplePlane{*bytes, kSide * 4}}, bytes);
  auto view = std::shared_ptr<const tavmir_sample::VideoSampleView>(sample->data()->view());
  const auto plane = view->planes()[0];
  const video::compositor::Image image{plane.data.data(), plane.bytes_per_row, kSide, 37, true, view};
  for (const float reduction : {3.0f, 6.0f}) {
    std::vector<std::uint8_t> frames[2];
    for (const bool wide : {true, false}) {
      video::compositor::Compositor engine;
      engine.set_wide_vectors(wide);
      auto& pixels = frames[wide ? 0 : 1];
      pixels.resize(24 * 16 * 4);
      engine.fill_solid(pixels.data(), 24, 16, {40, 60, 80});
      video::compositor::DrawOptions options;
      options.src = {0, 0, kSide, 37};
      options.dst = {1.5f, 1.25f, 1.5f + kSide / reduction, 1.25f + 37 / reduction};
      engine.draw(pixels.data(), 24, 16, image, options);
    }
    EXPECT_EQ(frames[0], frames[1]) << reduction;
  }
}

// The shadow alone, beside and around a picture, over a surface of varied bytes (dark,
// light and half transparent), its reach partly past the surface's edges: the wide and the
// plain path give the same bytes, and the shadow darkens what it falls on.
TEST(Pixels, WideAndPlainShadowsAgree) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the processor has no AVX2";
  constexpr int kWidth = 203;
  constexpr int kHeight = 131;
  std::vector<std::uint8_t> under(kWidth * kHeight * 4);
  for (std::size_t i = 0; i < under.size(); ++i) {
    under[i] = static_cast<std::uint8_t>((i * 2654435761u >> 13) % 256);
    if (i % 4 == 3 && (i / 4) % 7 == 0) under[i] = 0;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) bytes->insert(bytes->end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255});
  }
  const video::compositor::Image image{bytes->data(), 96 * 4, 96, 64, true, bytes};
  for (const video::compositor::RectF dst : {video::compositor::RectF{60.5f, 40.25f, 150.5f, 100.25f},
                                             video::compositor::RectF{-20.7f, 70.3f, 45.1f, 150.9f},
                                             video::compositor::RectF{170.2f, -15.6f, 230.9f, 33.3f}}) {
    std::vector<std::uint8_t> frames[2];
    for (const bool wide : {true, false}) {
      video::compositor::Compositor engine;
      engine.set_wide_vectors(wide);
      auto& pixels = frames[wide ? 0 : 1];
      pixels = under;
      video::compositor::DrawOptions options;
      options.src = {0, 0, 96, 64};
      options.dst = dst;
      options.radius = 9;
      options.shadow = true;
      engine.draw(pixels.data(), kWidth, kHeight, image, options);
    }
    EXPECT_EQ(frames[0], frames[1]) << dst.l;
    // Below the picture's middle, past its bottom edge: the shadow's offset side.
    const int x = std::clamp(static_cast<int>((dst.l + dst.r) / 2), 0, kWidth - 1);
    const int y = static_cast<int>(dst.b) + 3;
    if (y < kHeight) {
      const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 4;
      EXPECT_LT(frames[0][at] + frames[0][at + 1] + frames[0][at + 2], under[at] + under[at + 1] + under[at + 2]) << dst.l;
    }
  }
}

class PoolPixels : public tavmir_test_support::PoolTest {};

// Frames on the heap take what lay under the last frame's cursor when they draw the same
// there (at 60 frames a second every picture shows twice; the cursor moves, leans and blurs
// over still stretches and layout changes); frames in the pool draw every layer each time.
// Both give the same bytes.
TEST_F(PoolPixels, FramesThatRedrawOnlyTheCursorEqualFramesDrawnWhole) {
  Scene scene;
  tavmir_shared_pool::SharedPool pool(tavmir_shared_pool::SharedPoolConfig{"repeat-test", 0, false});
  track(pool.scope());
  // The full-screen recording at its own size covers the surface until a zoom starts on the
  // second frame of a picture.
  RenderTimeline covered = scene.timeline;
  covered.layout = {LayoutSegment{RenderLayoutKind::ScreenFullscreen{kScreen}, 0, 2, true}};
  covered.screen_zoom = {ScreenZoomSegment{32.0 / 60.0, 1.2, 1.5f, ManualFocusPoint{0.3f, 0.4f}}};
  struct Case {
    const RenderTimeline& timeline;
    std::uint32_t width;
    std::uint32_t height;
  };
  for (const auto& [timeline, width, height] : {Case{scene.timeline, 96, 54}, Case{covered, 64, 36}}) {
    VideoPipeline heap(VideoPipelineConfig{std::nullopt, 60, width, height, 1, 1});
    VideoPipeline pooled(VideoPipelineConfig{pool, 60, width, height, 1, 1});
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    int same_as_before = 0;
    std::vector<std::uint8_t> previous;
    while (a < 120) {
      const std::uint32_t n = a;
      auto on_heap = run(heap.render_frame(a, timeline, 2.0));
      auto in_pool = run(pooled.render_frame(b, timeline, 2.0));
      ASSERT_TRUE(on_heap && in_pool);
      const auto x = on_heap->first->data()->view()->planes()[0].data;
      const auto y = in_pool->first->data()->view()->planes()[0].data;
      ASSERT_EQ(x.size(), y.size());
      EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size()), 0) << width << " frame " << n;
      same_as_before += previous.size() == x.size() && std::memcmp(previous.data(), x.data(), x.size()) == 0 ? 1 : 0;
      previous.assign(x.begin(), x.end());
    }
    // The cursor moved on between the frames that repeat what lies under it.
    EXPECT_LT(same_as_before, 60) << width;
  }
}


TEST_F(PoolPixels, FramesInThePoolEqualFramesOnTheHeap) {
  Scene scene;
  tavmir_shared_pool::SharedPool pool(tavmir_shared_pool::SharedPoolConfig{"playback-test", 0, false});
  track(pool.scope());
  tavmir_shared_pool::ConsumerPool consumer;
  {
    VideoPipeline heap(VideoPipelineConfig{std::nullopt, 30, 96, 54, 1, 1});
    VideoPipeline pooled(VideoPipelineConfig{pool, 30, 96, 54, 1, 1});
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    for (int i = 0; i < 6; ++i) {
      auto on_heap = run(heap.render_frame(a, scene.timeline, 2.0));
      auto in_pool = run(pooled.render_frame(b, scene.timeline, 2.0));
      ASSERT_FALSE(on_heap->first->data()->shared_planes());
      const auto shared = in_pool->first->data()->shared_planes();
      ASSERT_TRUE(shared);
      EXPECT_EQ(shared->planes.size(), 1u);
      EXPECT_EQ(shared->planes[0].offset, 0u);
      EXPECT_EQ(shared->planes[0].bytes_per_row, 96u * 4);
      auto received = tavmir_sample::VideoSamplePacket::from_sample(*in_pool->first).into_sample(consumer);
      EXPECT_EQ(received->time(), (tavmir_time::Time{i, 30}));
      const auto x = on_heap->first->data()->view()->planes()[0].data;
      const auto y = received->data()->view()->planes()[0].data;
      ASSERT_EQ(x.size(), y.size());
      EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size()), 0) << i;
    }
  }
}

}  // namespace pixels_test
