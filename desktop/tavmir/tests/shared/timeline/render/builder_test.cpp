// A project of the store as a render timeline: layers and their segments, what is left out
// and logged, layouts with their defaults and transitions, zooms, the background, and the
// providers (a fixed project, a store copy with and without the project) and model files.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/timeline/render/builder.hpp"
#include "shared/timeline/render/provider.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_export_timeline/export.hpp"
#include "tavmir_export_timeline_adapter/adapter.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_render/renderer.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace render_timeline_builder_test {

namespace fs = std::filesystem;
namespace tr = tavmir::shared::timeline::render;
using namespace tavmir_store;

// An exception's text in its alternate form, or "" when f returns, so a comparison with a message
// also fails if nothing was thrown. Error::from_current reads the exception being handled, so it
// has to be called inside the handler. What does not derive from std::exception passes through to
// the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception&) {
    return tavmir::Error::from_current().alternate_form();
  }
  return "";
}

// Each call makes a runtime of its own and drives the task to its end on the calling thread.
// Whatever is used over several calls, such as the store's mutex or an adapter, therefore has to
// work without the runtime that came before.
template <typename T>
T run(tavmir_async::Task<T> task) {
  auto runtime = tavmir_async::Runtime::current_thread();
  return runtime.block_on(std::move(task));
}

// A project of one scene with one take ("take") and its clips, media and segments.
struct Fixture {
  Project project;
  // Points into project.scenes. A copied Fixture would still point into the first one's project,
  // and clearing the scenes leaves it dangling, so clip() and segment() must not be called after
  // that. Scenes may be added later, as the length test does.
  Scene* scene;

  Fixture() {
    project.id = "p";
    Scene& s = project.scenes["s"];
    s.id = "s";
    s.takes["take"].id = "take";
    scene = &s;
  }
  // Without a location the media exists but has no file to play, which is another case than a clip
  // naming a media that the project lacks.
  void media(const std::string& id, std::optional<std::string> location, std::optional<bool> hidden_cursor = {},
             std::optional<std::string> cursor = {}) {
    Media& m = project.medias[id];
    m.id = id;
    m.location = std::move(location);
    m.hidden_cursor = hidden_cursor;
    m.cursor_tracking_location = std::move(cursor);
  }
  // start_offset is in seconds and is added to the segment's own start within the clip: 1.5 here
  // and 0.5 in the segment begin at 2.0 in the file.
  void clip(const std::string& id, const std::string& media, double start_offset = 0) {
    Clip& c = scene->takes["take"].clips[id];
    c.id = id;
    c.media = media;
    c.start_offset = start_offset;
  }
  // Takes a start and a duration, while the built timeline holds a start and an end: 2 and 1
  // become 2 and 3. Ids are map keys, so a repeated id overwrites the earlier segment.
  void segment(const std::string& id, double start, double duration, SceneTimelineSegmentKind kind) {
    SceneTimelineSegment& s = scene->timeline.segments[id];
    s.id = id;
    s.start = start;
    s.duration = duration;
    s.kind = std::move(kind);
  }
  // A segment of a clip in scene "s" and take "take", the pair that the constructor makes. The
  // clip id is not checked here, so a test can name a clip that does not exist.
  void video(const std::string& id, double start, double duration, const std::string& clip, double clip_start,
             std::optional<VideoContentKind> kind) {
    segment(id, start, duration, SceneTimelineSegmentKind::VideoClip{"s", "take", clip, clip_start, std::nullopt, kind});
  }
};

TEST(RenderTimelineBuilder, LayersAndTheirSegments) {
  Fixture f;
  f.media("screen", "/rec/screen.mp4", true, "/rec/screen.cursor");
  f.media("camera", "/rec/camera.mp4", false);
  f.media("unplaced", std::nullopt);
  f.media("mic", "/rec/mic.wav");
  f.clip("screen", "screen", 1.5);
  f.clip("camera", "camera");
  f.clip("unplaced", "unplaced");
  f.clip("mic", "mic", 0.25);
  // The clip exists but its media does not, so its segment fails one step later than that of a
  // missing clip, and with another message.
  f.clip("lost-media", "nowhere");
  f.video("v1", 0, 2, "screen", 0.5, VideoContentKind::Screen);
  // A media without a location does not drop the segment: it stays in the layer with no path.
  f.video("v2", 2, 1, "unplaced", 0, VideoContentKind::Screen);
  f.video("v3", 0, 3, "camera", 0, VideoContentKind::Camera);
  // Without a content kind both v4 and v5 belong to the track "Unknown:0". Both are left out, one
  // for its clip and one for its media, which leaves that layer empty.
  f.video("v4", 0, 1, "missing-clip", 0, std::nullopt);
  f.video("v5", 1, 1, "lost-media", 0, std::nullopt);
  // The optional settings are unset here and given in a2, so the pair shows the defaults (0, Auto,
  // 0) beside values that are carried over.
  f.segment("a1", 0.5, 1, SceneTimelineSegmentKind::AudioClip{"s", "take", "mic", 0.125, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt, AudioContentKind::Microphone});
  f.segment("a2", 2, 1, SceneTimelineSegmentKind::AudioClip{"s", "take", "mic", 0, std::nullopt, -6.0, 0.5,
                                                             NoiseCancellingMode::Quality, AudioContentKind::Microphone});
  // Has to exist before the build, as the errors checked at the end are logged during it.
  tavmir_test_log::Capture log;
  const auto built = tr::build_timeline_layers(f.project, false);
  const auto& t = built.timeline;
  // The latest end of a segment: v2, v3 and a2 all stop at 3 s.
  EXPECT_EQ(built.duration, 3.0);
  std::vector<std::string> ids;
  for (const auto& layer : t.video) ids.push_back(layer.id + "/" + std::to_string(layer.segments.size()));
  // Every track is a layer, also one whose every segment was left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"Unknown:0/0", "Camera:0/1", "Screen:0/2"}));
  const auto& screen = t.video[2];
  EXPECT_EQ(screen.content_kind, tavmir_render::ContentKind::Screen);
  EXPECT_FALSE(t.video[0].content_kind);
  // The file position is 0.5 + 1.5 = 2.0, followed by the start 0 and the end 2 on the timeline.
  // The last value of the kind comes from hidden_cursor: a recording without a cursor needs one
  // drawn.
  EXPECT_EQ(screen.segments[0],
            (tavmir_render::VideoSegment{tavmir_render::VideoSegmentKind::Video{"/rec/screen.mp4", "/rec/screen.cursor", true},
                                         2.0, 0, 2}));
  // v2 keeps its place from 2 to 3 although there is nothing to show. An unset hidden_cursor
  // counts as false.
  EXPECT_EQ(screen.segments[1],
            (tavmir_render::VideoSegment{tavmir_render::VideoSegmentKind::Video{std::nullopt, std::nullopt, false}, 0, 2, 3}));
  EXPECT_EQ(std::get<tavmir_render::VideoSegmentKind::Video>(t.video[1].segments[0].kind.value).requires_synthetic_cursor,
            false);
  ASSERT_EQ(t.audio.size(), 1u);
  EXPECT_EQ(t.audio[0].id, "Microphone:0");
  ASSERT_EQ(t.audio[0].segments.size(), 2u);
  // The same sum as for video: 0.125 + 0.25 = 0.375 in the file, played from 0.5 to 1.5.
  EXPECT_EQ(t.audio[0].segments[0], (tavmir_render::AudioSegment{"/rec/mic.wav", 0.375, 0.5, 1.5,
                                                                  {0, tavmir_render::NoiseCancellingMode::Auto, 0}}));
  EXPECT_EQ(t.audio[0].segments[1].filters,
            (tavmir_render::AudioFilters{-6, tavmir_render::NoiseCancellingMode::Quality, 0.5f}));
  // One background over the whole timeline.
  EXPECT_EQ(t.background, (std::vector<tavmir_render::BackgroundSegment>{
                              {tavmir_render::BackgroundKind::Gradient{{117, 58, 136}, {204, 43, 90}}, 0, 3}}));
  std::vector<std::string> errors;
  // Lines of other levels are passed over, so extra logging does not break the comparison. The
  // errors must come once for each dropped segment and in the order v4, v5.
  for (const auto& line : log.records()) {
    if (line.level == tavmir_log::Level::Error) errors.push_back(line.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"Clip 'missing-clip' not found in take 'take'. Skipping segment.",
                                              "Media 'nowhere' not found"}));
}

TEST(RenderTimelineBuilder, LayoutsZoomsAndAnEmptyProject) {
  Fixture empty;
  empty.project.scenes.clear();
  // A project without scenes is a valid input: it gives no layers and no layouts, but still one
  // background, whose length is zero.
  const auto nothing = tr::build_timeline_layers(empty.project, true);
  EXPECT_TRUE(nothing.timeline.video.empty());
  EXPECT_TRUE(nothing.timeline.layout.empty());
  EXPECT_EQ(nothing.duration, 0);
  ASSERT_EQ(nothing.timeline.background.size(), 1u);
  EXPECT_EQ(nothing.timeline.background[0].segment_end_time, 0);

  Fixture f;
  f.media("screen", "/rec/screen.mp4");
  f.clip("screen", "screen");
  f.video("v", 0, 5, "screen", 0, VideoContentKind::Screen);
  // Names no sources, so the defaults apply: the first screen track, the first camera track and
  // the bottom right corner.
  f.segment("corner", 0, 1, SceneTimelineSegmentKind::Layout{LayoutKind::ScreenWithCameraCorner{}});
  // A source is a content kind and a track index, which together make the layer id: Screen and 1
  // give "Screen:1", no kind and 2 give "Unknown:2". Such layers need not exist in the project.
  f.segment("side", 1, 1,
            SceneTimelineSegmentKind::Layout{LayoutKind::ScreenWithCameraSide{
                LayoutSource{VideoContentKind::Screen, 1}, LayoutSource{std::nullopt, 2}}});
  // The negative numbers show which fields have a floor: the first stays -5, while -7 and -9
  // become 0. The unset last value becomes false.
  f.segment("custom", 2, 1,
            SceneTimelineSegmentKind::Layout{LayoutKind::Custom{{CustomLayoutSource{"Camera:0", -5, 6, -7, 8, -9, std::nullopt}}}});
  // An empty zoom still makes a segment, at scale 1.0 and without a focus point.
  f.segment("z1", 0, 1, SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{std::nullopt, std::nullopt}});
  // Following the cursor gives no manual focus point, so in the result it looks like a zoom with
  // no focus set. A fixed position is what fills that field.
  f.segment("z2", 1, 1, SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{2.5, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Cursor{}}}});
  f.segment("z3", 2, 1,
            SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{1.5, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Position{0.25, 0.75}}}});
  // A zoom segment without zoom data makes no entry, which is why three zooms are expected from
  // four segments.
  f.segment("z4", 3, 1, SceneTimelineSegmentKind::ScreenZoom{std::nullopt});
  // The selection names a scene that this project does not have, and "side" still counts as
  // selected: the segment id decides.
  f.project.timeline_selection = {TimelineSelection{"another-scene", "side"}};
  using K = tavmir_render::RenderLayoutKind;
  // The two modes must agree on all that is checked here except the transition of the selected
  // layout.
  for (const bool preview : {true, false}) {
    const auto built = tr::build_timeline_layers(f.project, preview);
    const auto& layouts = built.timeline.layout;
    // The last placed layout ends at 3 s but the video runs to 5 s, so more entries may follow.
    // The test leaves them open.
    ASSERT_GE(layouts.size(), 3u);
    EXPECT_EQ(layouts[0].kind, (std::optional<K>(K::CornerOverlay{"Screen:0", "Camera:0", tavmir_render::Corner::BottomRight})));
    EXPECT_EQ(layouts[1].kind, (std::optional<K>(K::Side{"Screen:1", "Unknown:2", tavmir_render::SidePosition::After})));
    EXPECT_EQ(layouts[2].kind, (std::optional<K>(K::Custom{{{"Camera:0", -5, 6, 0, 8, 0, false}}})));
    // The selected layout animates in exports only.
    EXPECT_TRUE(layouts[0].transition);
    EXPECT_EQ(layouts[1].transition, !preview);
    EXPECT_EQ(layouts[1].segment_start_time, 1);
    EXPECT_EQ(built.timeline.screen_zoom,
              (std::vector<tavmir_render::ScreenZoomSegment>{{0, 1, 1.0f, std::nullopt},
                                                             {1, 2, 2.5f, std::nullopt},
                                                             {2, 3, 1.5f, tavmir_render::ManualFocusPoint{0.25f, 0.75f}}}));
  }
}

// Scenes without clips, before the clips and after them, count the same for the preview
// (and the export's progress), the video and the timeline export.
TEST(RenderTimelineBuilder, OneLengthForThePreviewTheVideoAndTheTimelineExport) {
  Fixture f;
  // The sequence values order the scenes as before, s, after. Ordered by id they would come as
  // after, before, s.
  f.scene->seq = tavmir_store_core::sequence::LSeq{"Baaa"};
  for (const auto& [id, seq] : {std::pair{"before", "Aaaa"}, std::pair{"after", "Caaa"}}) {
    Scene& empty = f.project.scenes[id];
    empty.id = id;
    empty.seq = tavmir_store_core::sequence::LSeq{seq};
  }
  f.media("screen", "/rec/screen.mp4");
  // Longer than the 2 s that the segment uses, so counting the whole file would show: 3 + 10 + 3 =
  // 16 instead of 8.
  f.project.medias["screen"].duration = 10;
  f.clip("screen", "screen");
  f.video("v", 0, 2, "screen", 0, VideoContentKind::Screen);
  const auto built = tr::build_timeline_layers(f.project, true);
  EXPECT_EQ(built.duration, 8);  // 3 s, the clip's 2 s, 3 s
  // Computed by the renderer from the timeline alone, so it must agree with the duration that the
  // builder reports beside it.
  EXPECT_EQ(tavmir_render::timeline_duration(built.timeline), 8);
  const auto model = tavmir_export_timeline_adapter::build_export_timeline(f.project, {});
  EXPECT_EQ(model.duration, 8);
  tavmir_test_support::TempDir dir;
  tavmir_export_timeline::export_timeline(model, {dir / "project.xml", tavmir_export_timeline::ExportFormat::Fcp7});
  const auto lines = tavmir_test_support::lines_of(tavmir_test_support::read_file(dir / "project.xml"));
  ASSERT_GE(lines.size(), 6u);
  // The format counts in frames: 8 s at 60 frames a second are 480.
  EXPECT_EQ(lines[5], "    <duration>480</duration>");
}

TEST(RenderTimelineBuilder, ProvidersOfProjects) {
  Fixture f;
  f.media("screen", "/rec/screen.mp4");
  f.clip("screen", "screen");
  f.video("v", 0, 4, "screen", 0, VideoContentKind::Screen);

  // A fixed project: the same project on every call.
  auto fixed = std::make_shared<tr::provider::FixedProjectProvider>(std::make_shared<const Project>(f.project));
  const auto from_fixed = run(tr::build_render_timeline(fixed, false));
  EXPECT_EQ(from_fixed.duration, 4.0);
  // Compares addresses, so a fresh copy with equal content would fail. Both references are alive
  // at the same time, which a provider that holds a lock for each of them could not offer.
  EXPECT_EQ(run(fixed->project())->get(), run(fixed->project())->get());

  // The playback service's store copy, made by a real store manager.
  manager::StoreManager manager;
  GenericCommand create;
  create.kind = CommandKind::ProjectCreate{f.project};
  run(manager.apply_command(std::move(create)));
  auto store = std::make_shared<tavmir_async::Mutex<store::Store>>(run(manager.view().read()));
  auto provider = std::make_shared<tr::provider::StoreProjectProvider>(store, "p");
  // The preview flag passed here is kept in the adapter as suppress_selected_transitions.
  auto adapter = run(tr::build_render_timeline(provider, true));
  EXPECT_EQ(adapter.duration, 4.0);
  ASSERT_EQ(adapter.timeline->video.size(), 1u);
  EXPECT_TRUE(adapter.suppress_selected_transitions);
  // The reference holds the store's lock until it is dropped.
  {
    auto held = run(provider->project());
    EXPECT_FALSE(store->try_lock());
  }
  // The guard taken by this check is a temporary and is released with it. If it were kept, the
  // blocking lock that follows would wait for ever.
  EXPECT_TRUE(store->try_lock());
  // A store copy without the project: nothing to build from, the timeline stays.
  store->blocking_lock()->root.projects.clear();
  // A rebuild that finds no project reports false and keeps the duration of 4 s that was built
  // before.
  EXPECT_FALSE(run(adapter.rebuild()));
  EXPECT_EQ(adapter.duration, 4.0);
  // A first build has no earlier timeline to keep, so the same missing project gives an empty one
  // instead of an error.
  auto missing = run(tr::build_render_timeline(provider, true));
  EXPECT_EQ(missing.duration, 0);
  EXPECT_EQ(*missing.timeline, tavmir_render::empty_timeline());
}

TEST(RenderTimelineBuilder, ModelFiles) {
  tavmir_test_support::TempDir dir;
  // The path alone matters: the resources are looked for beside it, and no such executable is
  // created here.
  const fs::path exe = dir / "tavmir";
  fs::create_directories(dir / "resources");
  // The denoiser model is required, so its absence throws and names the full path that was tried.
  EXPECT_EQ(error_of([&] { tr::provider::detail::resolve_model_resources(exe); }),
            "Resource not found: \"" + (dir / "resources" / "nnnoiseless.rnn").string() + "\"");
  tavmir_test_support::write_file(dir / "resources" / "nnnoiseless.rnn", "model");
  auto resources = tr::provider::detail::resolve_model_resources(exe);
  // No archive: no path, no error.
  EXPECT_FALSE(resources.deep_filter_model_path);
  EXPECT_EQ(resources.rnn_denoiser_model_path, dir / "resources" / "nnnoiseless.rnn");
  tavmir_test_support::write_file(dir / "resources" / "deepfilternet.tar.gz", "archive");
  // The files are looked up on each call, so the archive appears in a second result while the
  // earlier one has no path for it.
  resources = tr::provider::detail::resolve_model_resources(exe);
  EXPECT_EQ(resources.deep_filter_model_path, dir / "resources" / "deepfilternet.tar.gz");
}

}  // namespace render_timeline_builder_test
