// The renderer and its render loop: the halves a mode makes, the clocks and their seeks, the
// end of a timeline, the interleaving of video and audio, a failing frame, the frames' time
// stamps and metadata, the surface's sizes and errors; and the loading of a timeline's layers
// from real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tavmir_render/renderer.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/read_paths.hpp"
#include "video/pipeline/pipeline.hpp"
#include "video/pipeline/transformers/load.hpp"

namespace renderer_test {

namespace fs = std::filesystem;
using namespace tavmir_render;
using tavmir_render_tests::error_of;
using tavmir_render_tests::run;

RendererOptions options(RendererMode mode, std::uint32_t frame_rate = 30) {
  RendererOptions o;
  o.mode = mode;
  o.frame_rate = frame_rate;
  o.width = 64;
  o.height = 36;
  o.rnn_denoiser_model_path = TAVMIR_RNN_MODEL;
  return o;
}

// Layers whose segments end at `end` (video without a picture, audio without sound) and a
// layout over the whole time.
RenderTimeline blank(double end, bool audio = true) {
  RenderTimeline t;
  t.video = {VideoLayer{"Screen:0", {VideoSegment{VideoSegmentKind::Video{std::nullopt, std::nullopt, false}, 0, 0, end}},
                        ContentKind::Screen}};
  if (audio) t.audio = {AudioLayer{"Microphone:0", {AudioSegment{std::nullopt, 0, 0, end, AudioFilters{}}}}};
  t.layout = {LayoutSegment{RenderLayoutKind::ScreenFullscreen{"Screen:0"}, 0, end, true}};
  t.background = {BackgroundSegment{BackgroundKind::Solid{Rgb{1, 2, 3}}, 0, end}};
  return t;
}

TEST(Renderer, HalvesAndTimelines) {
  Renderer audio_only(options(RendererMode::AudioOnly));
  EXPECT_EQ(error_of([&] { run(audio_only.render_video()); }), "Video renderer is not enabled");
  EXPECT_EQ(error_of([&] { run(audio_only.render_audio()); }), "Unable to render audio without a timeline");
  Renderer video_only(options(RendererMode::VideoOnly));
  EXPECT_EQ(error_of([&] { run(video_only.render_audio()); }), "Audio renderer is not enabled");
  EXPECT_EQ(error_of([&] { run(video_only.render_video()); }), "Unable to render video without a timeline");

  // A seek of an audio-only renderer moves the audio position only, with one warning.
  tavmir_test_log::Capture log;
  audio_only.seek(-2.0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Time must be >= 0 for audio decoding, but received -2"});
  audio_only.seek(1.5);
  EXPECT_EQ(audio_only.audio_position(), 72000u);
  EXPECT_EQ(audio_only.frame_index(), 0u);

  // Layers without segments: duration 0, the end at once.
  RenderTimeline empty;
  empty.video = {VideoLayer{"Screen:0", {}, ContentKind::Screen}};
  video_only.set_timeline(empty);
  EXPECT_EQ(video_only.duration(), 0);
  EXPECT_FALSE(run(video_only.render_video()));
  // The duration is the last segment's end of each layer, the largest of them.
  RenderTimeline two = blank(2.5);
  two.video[0].segments.insert(two.video[0].segments.begin(),
                               VideoSegment{VideoSegmentKind::Image{std::nullopt}, 0, 0, 9});
  two.audio[0].segments[0].segment_end_time = 3.25;
  EXPECT_EQ(timeline_duration(two), 3.25);
  // A stretch without clips that the background covers belongs to the timeline.
  two.background[0].segment_end_time = 4.5;
  EXPECT_EQ(timeline_duration(two), 4.5);
}

TEST(Renderer, SeeksSetTheClocks) {
  Renderer both(options(RendererMode::Both));
  tavmir_test_log::Capture log;
  both.seek(-2.0);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Time must be >= 0 for rendering, but received -2",
                                                      "Time must be >= 0 for audio decoding, but received -2"}));
  EXPECT_EQ(both.frame_index(), 0u);
  EXPECT_EQ(both.audio_position(), 0u);
  const std::vector<std::tuple<double, std::uint32_t, std::uint64_t>> cases = {
      {1.999, 59, 95952},
      {1e12, 4294967295u, 48000000000000000ull},
      {std::nan(""), 0, 0},
  };
  for (const auto& [seconds, frame, position] : cases) {
    both.seek(seconds);
    EXPECT_EQ(both.frame_index(), frame) << seconds;
    EXPECT_EQ(both.audio_position(), position) << seconds;
  }
  EXPECT_EQ(log.messages().size(), 2u);  // not a number goes to 0 without a warning
}

TEST(Renderer, TheEndOfTheTimeline) {
  Renderer renderer(options(RendererMode::VideoOnly));
  renderer.set_timeline(blank(3.0, false));
  renderer.seek(3.0);  // frame 90
  EXPECT_FALSE(run(renderer.render_video()));
  EXPECT_EQ(renderer.frame_index(), 90u);
  renderer.set_timeline(blank(3.0001, false));
  auto frame = run(renderer.render_video());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first->time(), (tavmir_time::Time{90, 30}));
  EXPECT_FALSE(run(renderer.render_video()));
  // A shorter timeline while the clock is past it: the end.
  renderer.seek(1.5);
  ASSERT_TRUE(run(renderer.render_video()));
  EXPECT_EQ(renderer.frame_index(), 46u);
  renderer.set_timeline(blank(1.0, false));
  EXPECT_FALSE(run(renderer.render_video()));
}

TEST(Renderer, EachTimelineSaysWhatItLacksOnce) {
  Renderer renderer(options(RendererMode::VideoOnly));
  RenderTimeline t = blank(0.2, false);
  t.layout[0].kind = RenderLayoutKind::CameraFullscreen{"Camera:0"};  // no camera layer
  tavmir_test_log::Capture log;
  for (int pass = 0; pass < 2; ++pass) {
    renderer.set_timeline(t);
    renderer.seek(0);
    int frames = 0;
    while (run(renderer.render_video())) ++frames;
    EXPECT_EQ(frames, 6);
  }
  const std::vector<std::string> once = {"Layer Camera:0 not found", "Unable to find clip at time 0 for layer Camera:0",
                                         "Main source not found for camera fullscreen layout"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(log.messages(), twice);
  for (const auto& line : log.records()) EXPECT_EQ(line.level, tavmir_log::Level::Warn) << line.message;
}

TEST(Renderer, InterleavesVideoAndAudioInTimeOrder) {
  Renderer renderer(options(RendererMode::Both, 60));
  renderer.set_timeline(blank(0.05));
  std::vector<std::string> outputs;
  for (;;) {
    const RenderOutput out = run(renderer.render());
    if (const auto* video = std::get_if<RenderOutput::Video>(&out.value)) {
      const auto t = video->sample->time();
      outputs.push_back("V" + std::to_string(t.value) + "/" + std::to_string(t.timescale));
    } else if (const auto* audio = std::get_if<RenderOutput::Audio>(&out.value)) {
      const auto t = audio->sample->time();
      outputs.push_back("A" + std::to_string(t.value) + "+" + std::to_string(audio->sample->samples()));
    } else {
      break;
    }
  }
  // Ties go to video; 3 frames (the fourth, at 0.05 s, is the end) and 2400 samples.
  EXPECT_EQ(outputs, (std::vector<std::string>{"V0/60", "A0+1024", "V1/60", "A1024+1024", "V2/60", "A2048+352"}));
  EXPECT_TRUE(std::holds_alternative<RenderOutput::End>(run(renderer.render()).value));
}

TEST(Renderer, AFailingFrameKeepsTheClock) {
  Renderer renderer(options(RendererMode::VideoOnly));
  RenderTimeline bad = blank(1.0, false);
  bad.layout[0].kind = RenderLayoutKind::Side{"Screen:0", std::nullopt, SidePosition::After};
  renderer.set_timeline(bad);
  EXPECT_EQ(error_of([&] { run(renderer.render_video()); }),
            "Failed to render video frame: Failed to run render transformations at time 0: Invalid layout kind for side");
  EXPECT_EQ(renderer.frame_index(), 0u);
  renderer.set_timeline(blank(1.0, false));
  auto frame = run(renderer.render_video());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first->time(), (tavmir_time::Time{0, 30}));
}

TEST(Renderer, SurfacesAndTheirErrors) {
  tavmir_test_log::Capture log;
  {
    // Output 1920 x 1080 drawn at half size.
    RendererOptions o = options(RendererMode::VideoOnly);
    o.width = 1920;
    o.height = 1080;
    o.scale = 2;
    Renderer renderer(o);
    renderer.set_timeline(blank(1.0, false));
    auto frame = run(renderer.render_video());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first->width(), 960u);
    EXPECT_EQ(frame->first->height(), 540u);
    EXPECT_EQ(frame->first->data()->view()->planes()[0].bytes_per_row, 3840u);
    ASSERT_EQ(frame->second.layers.size(), 1u);
    // A 1 x 1 picture framed on the 960 x 540 surface is 516 pixels wide: 1032 output pixels.
    EXPECT_EQ(frame->second.layers[0].width, 1032u);
  }
  // The CPU's surfaces are no error (said once a process: see the next suite).
  for (const auto& line : log.records()) EXPECT_NE(line.level, tavmir_log::Level::Error) << line.message;

  struct Case {
    float scale;
    float source_scale;
    std::uint32_t width;
    std::uint8_t channel_layout;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nanf(""), 1, 64, 0, "Invalid render scale"},
      {0, 1, 64, 0, "Invalid render scale"},
      {1, 0.05f, 64, 0, "Invalid render scale"},
      {1, INFINITY, 64, 0, "Invalid render scale"},
      {1, 1, 20000, 0, "Unable to create raster surface with dimensions 20000x36"},
      {1, 1, 64, 1, "AudioRenderer only supports mono audio at the moment"},
  };
  for (const Case& c : cases) {
    RendererOptions o = options(RendererMode::Both);
    o.scale = c.scale;
    o.source_scale = c.source_scale;
    o.width = c.width;
    o.channel_layout = c.channel_layout;
    EXPECT_EQ(error_of([&] { Renderer r(o); }), c.error) << c.error;
  }
  EXPECT_EQ(video::pipeline::surface_side(1920, std::nanf("")), 0);
  EXPECT_EQ(video::pipeline::surface_side(1920, 0), 2147483647);
}

// This platform has no GPU device: every renderer draws on the CPU, the ordinary state of
// the machine, which is said once a process at info and warning level, not as an error at
// every renderer. In a process of its own, where nothing was said before.
TEST(RendererProcess, AMachineWithoutAGpuDeviceIsToldSoOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tavmir_test_log::Capture log;
        for (int i = 0; i < 3; ++i) {
          Renderer renderer(options(RendererMode::VideoOnly));
          renderer.set_timeline(blank(1.0, false));
          run(renderer.render_video());
        }
        std::string said;
        for (const auto& line : log.records()) {
          if (line.target != "tavmir_render::video::pipeline::surface") continue;
          said += std::string(tavmir_log::level_name(line.level)) + " " + line.message + "\n";
        }
        const std::string expected =
            "INFO failed to initialize gpu surface manager: Failed to get hardware adapter and device: no Direct3D 12 "
            "device on this platform\n"
            "WARN falling back to cpu surface manager, this will result in slow rendering\n";
        std::fprintf(stderr, "said:\n%s", said.c_str());
        std::fflush(stderr);
        std::_Exit(said == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RenderLoop, MetadataAndTimeStamps) {
  video::pipeline::FrameState state;
  const std::vector<std::pair<video::pipeline::Rect, std::vector<std::int64_t>>> cases = {
      {{10.4f, 20.6f, 100.9f, 50.2f}, {20, 41, 201, 100}},
      {{-3.7f, -1e12f, -5, 3e9f}, {-7, -2147483648, 0, 4294967295}},
      {{std::nanf(""), 0, std::nanf(""), 0}, {0, 0, 0, 0}},
  };
  for (const auto& [rect, expected] : cases) {
    video::pipeline::RenderLayerState layer;
    layer.id = "Camera:0";
    layer.layout_rect = rect;
    layer.layout_radius = 9.9f;
    layer.hide_on_cursor_overlap = true;
    state.layers = {layer};
    const auto metadata = video::pipeline::frame_metadata(state, 2);
    ASSERT_EQ(metadata.layers.size(), 1u);
    const auto& box = metadata.layers[0];
    EXPECT_EQ(box.layer, "Camera:0");
    EXPECT_EQ((std::vector<std::int64_t>{box.x, box.y, box.width, box.height}), expected);
    EXPECT_EQ(box.border_radius, 19u);
    EXPECT_TRUE(box.hide_on_cursor_overlap);
  }

  // The 46th frame at 30 per second is stamped {45, 30}; a frame rate that no time scale
  // holds fails after the frame was made.
  video::pipeline::VideoPipeline pipeline({std::nullopt, 30, 64, 36, 1, 1});
  std::uint32_t index = 45;
  auto frame = run(pipeline.render_frame(index, blank(2.0, false), 2.0));
  EXPECT_EQ(frame->first->time(), (tavmir_time::Time{45, 30}));
  EXPECT_EQ(index, 46u);
  video::pipeline::VideoPipeline fast({std::nullopt, 3000000000u, 64, 36, 1, 1});
  std::uint32_t zero = 0;
  EXPECT_EQ(error_of([&] { run(fast.render_frame(zero, blank(2.0, false), 2.0)); }),
            "out of range integral type conversion attempted");
  EXPECT_EQ(zero, 0u);
  EXPECT_TRUE(fast.previous());
}

// A frame's metadata as the JSON value of a playback message: every field written, negative
// positions kept, the whole u32 range, the keys in byte order whatever their declaration order.
TEST(RenderLoop, MetadataAsAJsonValue) {
  using tavmir_render::LayerBoundingBox;
  using tavmir_render::VideoMetadata;
  const auto text = [](const VideoMetadata& metadata) {
    return tavmir_serde::value_to_text(tavmir_serde::to_json_value(metadata).get());
  };
  EXPECT_EQ(text(VideoMetadata{}), R"({"layers":[]})");
  EXPECT_EQ(text(VideoMetadata{{LayerBoundingBox{"Camera:0", -20, -5, 4294967295u, 0, 12, true},
                                LayerBoundingBox{"Screen:0", 0, 1, 2, 3, 4, false}}}),
            R"({"layers":[{"border_radius":12,"height":0,"hide_on_cursor_overlap":true,"layer":"Camera:0",)"
            R"("width":4294967295,"x":-20,"y":-5},{"border_radius":4,"height":3,"hide_on_cursor_overlap":false,)"
            R"("layer":"Screen:0","width":2,"x":0,"y":1}]})");
}

// A rendered frame's metadata as a playback message carries it: `layer`, unsigned sizes and
// the cursor flag required, on every input path.
TEST(RenderLoop, MetadataReading) {
  using read_paths::kAll;
  read_paths::check_cases<VideoMetadata>({
      {kAll, R"({"layers":[]})", R"({"layers":[]})"},
      {kAll, "[]", "error: invalid length 0, expected struct VideoMetadata with 1 element"},
      {kAll, R"({"layers":[["cam",-1,2,4294967295,0,8,true]]})",
       R"({"layers":[{"layer":"cam","x":-1,"y":2,"width":4294967295,"height":0,"border_radius":8,)"
       R"("hide_on_cursor_overlap":true}]})"},
      {kAll, R"({"layers":[{"layer":"c","x":0,"y":0,"width":1,"height":1,"border_radius":0}]})",
       "error: missing field `hide_on_cursor_overlap`"},
      {kAll, R"({"layers":[{"layer":"c","x":0,"y":0,"width":1,"height":1,"border_radius":0,)"
             R"("hide_on_cursor_overlap":null}]})",
       "error: invalid type: null, expected a boolean"},
      {kAll, R"({"layers":[{"layer":"c","x":0,"y":0,"width":-5,"height":1,"border_radius":0,)"
             R"("hide_on_cursor_overlap":false}]})",
       "error: invalid value: integer `-5`, expected u32"},
      {kAll, R"({"layers":[{"layer":"c","x":0,"y":0,"width":1,"height":4294967296,"border_radius":0,)"
             R"("hide_on_cursor_overlap":false}]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      // The store's layer does not read as a rendered frame's.
      {kAll, R"({"layers":[{"id":"c","x":0,"y":0,"width":1,"height":1,"border_radius":0,)"
             R"("hide_on_cursor_overlap":false}]})",
       "error: missing field `layer`"},
      {kAll, R"({"layers":[["c",0,0,1,1,0]]})", "error: invalid length 6, expected struct LayerBoundingBox with 7 elements"},
      {kAll, R"({"layers":[5]})", "error: invalid type: integer `5`, expected struct LayerBoundingBox"},
  });
}

// A box without an area or a zoom beyond any magnification shows nothing (or no zoom) for
// its own stretch, whether the export starts with it or comes to it; the stretch after it has
// the screen where its layout puts it, and no frame from then on carries a value that is not
// a number.
TEST(RenderLoop, DegenerateBoxesAndZoomsHideOnlyTheirOwnStretch) {
  using video::pipeline::AnimatedValue;
  using video::pipeline::RenderLayerState;
  tavmir_test_support::TempDir dir;
  const fs::path white = dir / "white.png";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "color=white:s=32x18", "-frames:v", "1", white.string()});
  const auto finite = [](const AnimatedValue& v) { return std::isfinite(v.current) && std::isfinite(v.velocity); };
  const auto all_finite = [&](const RenderLayerState& l) {
    for (const AnimatedValue* v : {&l.x, &l.y, &l.width, &l.height, &l.crop_x, &l.crop_y, &l.crop_width,
                                   &l.crop_height, &l.radius, &l.opacity}) {
      if (!finite(*v)) return false;
    }
    return true;
  };
  // The green of each pixel of a frame, row by row.
  const auto greens = [](const tavmir_sample::VideoSample& frame) {
    const auto view = frame.data()->view();
    const auto planes = view->planes();
    const auto& plane = planes.at(0);
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < frame.height(); ++y) {
      for (std::uint32_t x = 0; x < frame.width(); ++x) out.push_back(plane.data[y * plane.bytes_per_row + x * 4 + 1]);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<RenderCustomSource> box;  // for the stretch, else the screen fullscreen
    float zoom;                             // for the stretch, 1 for none
  };
  const Case cases[] = {
      {"a box 48 x 0", RenderCustomSource{"Screen:0", 8, 8, 48, 0, 4, false}, 1},
      {"a box 0 x 20", RenderCustomSource{"Screen:0", 8, 8, 0, 20, 4, false}, 1},
      {"a box 0 x 0", RenderCustomSource{"Screen:0", 8, 8, 0, 0, 4, false}, 1},
      {"a zoom of 0", std::nullopt, 0},
      {"a zoom of -1", std::nullopt, -1},
      {"a zoom of 1e9", std::nullopt, 1e9f},
  };
  const RenderLayoutKind fullscreen = RenderLayoutKind::ScreenFullscreen{"Screen:0"};
  for (const Case& c : cases) {
    // The stretch [from, from + 1) first, or after a second of the screen fullscreen.
    for (const double from : {0.0, 1.0}) [&] {  // a failed assertion ends this run only
      SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(from));
      const double end = from + 2.5;
      RenderTimeline timeline;
      timeline.video = {
          VideoLayer{"Screen:0", {VideoSegment{VideoSegmentKind::Image{white}, 0, 0, end}}, ContentKind::Screen}};
      if (from > 0) timeline.layout.push_back(LayoutSegment{fullscreen, 0, from, true});
      timeline.layout.push_back(
          LayoutSegment{c.box ? RenderLayoutKind{RenderLayoutKind::Custom{{*c.box}}} : fullscreen, from, from + 1, true});
      timeline.layout.push_back(LayoutSegment{fullscreen, from + 1, end, true});
      timeline.background = {BackgroundSegment{BackgroundKind::Solid{Rgb{1, 2, 3}}, 0, end}};
      timeline.screen_zoom = {ScreenZoomSegment{from, from + 1, c.zoom, ManualFocusPoint{0.5f, 0.5f}}};
      video::pipeline::VideoPipeline pipeline({std::nullopt, 30, 64, 36, 1, 1});
      std::uint32_t index = 0;
      while (auto frame = run(pipeline.render_frame(index, timeline, end))) {
        const double t = static_cast<double>(index - 1) / 30;
        if (t < from) continue;
        ASSERT_EQ(pipeline.previous()->layers.size(), 1u) << t;
        const RenderLayerState& screen = pipeline.previous()->layers[0];
        ASSERT_TRUE(all_finite(screen)) << t;
        const auto green = greens(*frame->first);
        const auto shown = std::count_if(green.begin(), green.end(), [](std::uint8_t g) { return g > 128; });
        if (t < from + 1) {
          if (!c.box) {
            ASSERT_EQ(screen.zoomed_rect, screen.layout_rect) << t;
          } else if (t > from + 0.9) {
            ASSERT_EQ(shown, 0) << t;  // settled into its box: nothing shows
          }
          continue;
        }
        // Every frame after it shows the screen, at its place a second on.
        ASSERT_GT(shown, 0) << t;
        if (t >= from + 2) {
          ASSERT_EQ(screen.layout_rect, (video::pipeline::Rect{0, 0, 64, 36})) << t;
          ASSERT_NEAR(screen.x.current, 0, 0.5) << t;
          ASSERT_NEAR(screen.y.current, 0, 0.5) << t;
          ASSERT_NEAR(screen.width.current, 64, 0.5) << t;
          ASSERT_NEAR(screen.height.current, 36, 0.5) << t;
          ASSERT_GE(green[18 * 64 + 32], 250) << t;
        }
      }
      EXPECT_EQ(static_cast<double>(index), std::ceil(end * 30));
    }();
  }
}

TEST(RenderLoop, LayersOfTheTimelineFromFiles) {
  tavmir_test_support::TempDir dir;
  tavmir_render_tests::indexed_video(dir / "clip.mkv", 4, 60);  // 15 s, frame n at n / 4 s
  tavmir_test_support::write_file(dir / "cut.cursor", "\x00\x00");  // an interrupted recording's
  RenderTimeline timeline;
  const auto clip = [&](double media, double start, double end, bool cursor = false) {
    return VideoSegment{VideoSegmentKind::Video{dir / "clip.mkv", cursor ? std::optional(dir / "cut.cursor") : std::nullopt,
                                                cursor},
                        media, start, end};
  };
  timeline.video = {
      VideoLayer{"Screen:0", {clip(0, 0, 10), clip(2.5, 10, 20, true)}, ContentKind::Screen},
      VideoLayer{"Camera:0", {clip(1, 0, 20)}, ContentKind::Camera},
      VideoLayer{"Unknown:0", {VideoSegment{VideoSegmentKind::Video{std::nullopt, std::nullopt, true}, 0, 0, 20}}, std::nullopt},
  };
  timeline.layout = {LayoutSegment{RenderLayoutKind::Custom{{{"Screen:0", 0, 0, 1, 1, 0, false},
                                                             {"Unknown:0", 0, 0, 1, 1, 0, false},
                                                             {"Camera:0", 0, 0, 1, 1, 0, false},
                                                             {"Screen:0", 0, 0, 1, 1, 0, false},
                                                             {"Missing:0", 0, 0, 1, 1, 0, false}}},
                                   0, 20, true}};
  video::pipeline::SourceManager sources(64, 36, 1);
  const auto load = [&](double t, const video::pipeline::FrameState* previous) {
    video::pipeline::TransformContext ctx{timeline, 20, sources, 30, previous, 64, 36, 64, 36, 1, false};
    video::pipeline::FrameState state;
    state.time = t;
    run(video::pipeline::transformers::load_layers(ctx, state));
    return state;
  };
  tavmir_test_log::Capture log;
  // 11 s lies in the second clip (which starts at 10 s, 2.5 s into the media): media time
  // 3.5 s, frame 14; the camera shows media time 12 s, frame 48.
  const auto state = load(11.0, nullptr);
  std::vector<std::string> loaded;
  for (const auto& layer : state.layers) {
    loaded.push_back(layer.id + "@" + std::to_string(layer.sample->width()) + "x" +
                     std::to_string(layer.sample->height()));
  }
  EXPECT_EQ(loaded, (std::vector<std::string>{"Screen:0@32x18", "Unknown:0@1x1", "Camera:0@32x18", "Screen:0@32x18"}));
  EXPECT_EQ(tavmir_render_tests::frame_index_of(*state.layers[0].sample), 14);
  EXPECT_EQ(tavmir_render_tests::frame_index_of(*state.layers[2].sample), 48);
  EXPECT_EQ(state.layers[0].content_kind, video::pipeline::kScreen);
  EXPECT_EQ(state.layers[1].content_kind, video::pipeline::kNoContentKind);
  EXPECT_TRUE(state.layers[0].requires_synthetic_cursor);
  EXPECT_FALSE(state.layers[1].requires_synthetic_cursor);  // no path: a black picture
  EXPECT_FALSE(state.layers[0].cursor);  // the cursor file cannot be read
  EXPECT_EQ(state.layers[0].opacity.current, 1);  // after a seek every layer is shown
  // Four loads of one file over two segment kinds share two sources (decoders); the missing
  // layer is left out with its warnings.
  EXPECT_EQ(sources.video_source_count(), 2u);
  int cursor_warnings = 0;
  std::vector<std::string> missing;
  for (const auto& line : log.records()) {
    cursor_warnings += line.message.starts_with("Unable to read the cursor tracking file") ? 1 : 0;
    if (line.message.find("Missing:0") != std::string::npos) missing.push_back(line.message);
  }
  EXPECT_EQ(cursor_warnings, 1);
  EXPECT_EQ(missing, (std::vector<std::string>{"Layer Missing:0 not found", "Unable to find clip at time 11 for layer Missing:0"}));

  // 10 s, the end of the first clip, belongs to the second; a layer new to a running
  // playback fades in from 0.
  video::pipeline::FrameState before;
  before.layers = {state.layers[2]};
  const auto next = load(10.0, &before);
  EXPECT_EQ(tavmir_render_tests::frame_index_of(*next.layers[0].sample), 10);
  EXPECT_EQ(next.layers[0].opacity.current, 0);
  EXPECT_EQ(next.layers[2].opacity.current, 1);
  EXPECT_EQ(cursor_warnings, 1);
}

}  // namespace renderer_test
