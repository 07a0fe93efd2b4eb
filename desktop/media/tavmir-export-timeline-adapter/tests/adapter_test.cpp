// The export model of store projects: tracks per resolved layer in their fixed order, clip
// times and paths, the segments left out with their warnings, and the document written from
// the model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavmir_export_timeline/export.hpp"
#include "tavmir_export_timeline_adapter/adapter.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace adapter_test {

namespace fs = std::filesystem;
using namespace tavmir_store;
using tavmir_export_timeline::ExportClip;
using tavmir_export_timeline::ExportTimeline;
using tavmir_export_timeline_adapter::build_export_timeline;
using tavmir_export_timeline_adapter::MediaPaths;

// A project of scenes with one take each ("take"), its clips and media.
class Fixture {
 public:
  Fixture() {
    project.id = "p";
    project.name = "Launch video";
    project.render_target.width = 1280;
    project.render_target.height = 720;
  }

  // Adds the scene together with the one take that clip(), video() and audio() refer to by name,
  // so it has to be called before them.
  Scene& scene(const std::string& id, const std::string& seq) {
    Scene& scene = project.scenes[id];
    scene.id = id;
    scene.seq = tavmir_store_core::sequence::LSeq{seq};
    scene.takes["take"].id = "take";
    return scene;
  }

  // The media is stored as an id and not looked up, which lets a test point a clip at media that
  // does not exist. The offset is where the clip begins in its media, in seconds.
  void clip(Scene& scene, const std::string& id, const std::string& media, double start_offset = 0) {
    Clip& clip = scene.takes["take"].clips[id];
    clip.id = id;
    clip.media = media;
    clip.start_offset = start_offset;
  }

  // An empty duration or location is how a test makes media that cannot be exported as it stands.
  void media(const std::string& id, std::optional<double> duration, std::optional<std::string> location) {
    Media& media = project.medias[id];
    media.id = id;
    media.duration = duration;
    media.location = std::move(location);
  }

  // The start counts from the beginning of the scene, not of the project: a segment at 0 in a
  // scene that begins at 6 s is exported at 6 s. The clip id is not checked either, so it may name
  // a clip the take lacks.
  static void video(Scene& scene, const std::string& id, double start, double duration, const std::string& clip,
                    double clip_start, std::optional<VideoContentKind> kind,
                    std::optional<std::string> group = std::nullopt) {
    add(scene, id, start, duration,
        SceneTimelineSegmentKind::VideoClip{scene.id, "take", clip, clip_start, std::nullopt, kind}, group);
  }

  // As video(), with the audio segment's further optional fields left empty; the content kind
  // comes last.
  static void audio(Scene& scene, const std::string& id, double start, double duration, const std::string& clip,
                    double clip_start, std::optional<AudioContentKind> kind,
                    std::optional<std::string> group = std::nullopt) {
    add(scene, id, start, duration,
        SceneTimelineSegmentKind::AudioClip{scene.id, "take", clip, clip_start, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, kind},
        group);
  }

  Project project;

 private:
  // The id is both the map key and the segment's own id, so using one twice in a scene replaces
  // the first segment instead of adding another.
  static void add(Scene& scene, const std::string& id, double start, double duration, SceneTimelineSegmentKind kind,
                  std::optional<std::string> group) {
    SceneTimelineSegment& segment = scene.timeline.segments[id];
    segment.id = id;
    segment.start = start;
    segment.duration = duration;
    segment.kind = std::move(kind);
    segment.group = std::move(group);
  }
};

// "path start-end @media_start [group]" per clip, per track.
std::vector<std::vector<std::string>> summary(const std::vector<tavmir_export_timeline::ExportTrack>& tracks) {
  std::vector<std::vector<std::string>> out;
  for (const auto& track : tracks) {
    // Added before the clips are read, so a track without clips shows as an empty list and cannot
    // go unnoticed in a comparison.
    auto& clips = out.emplace_back();
    for (const ExportClip& c : track.clips) {
      // std::to_string prints six decimals, so 1.2345 reads 1.234500 and smaller differences
      // vanish here. The number after the slash is the duration of the whole media.
      clips.push_back(c.media_path.string() + " " + std::to_string(c.start) + "-" + std::to_string(c.end) + " @" +
                      std::to_string(c.media_start) + " /" + std::to_string(c.media_duration) +
                      (c.link_group ? " " + *c.link_group : ""));
    }
  }
  return out;
}

// The layers are added in another order than they must come out: the segments without a content
// kind are added last, in the second scene, and yet expected on the first tracks.
TEST(ExportTimelineAdapter, TracksFollowTheResolvedLayers) {
  Fixture f;
  f.media("cam", 30, "/rec/cam.mp4");
  f.media("screen", 40, "/rec/screen.mp4");
  f.media("mic", 50, "/rec/mic.wav");
  f.media("other", 60, "/rec/other.mp4");
  Scene& first = f.scene("s1", "Aaaa");
  f.clip(first, "cam", "cam", 2.0);
  f.clip(first, "screen", "screen");
  f.clip(first, "mic", "mic", 1.0);
  // From 1.2345 s to 5.2345 s, 0.5 s into a clip that starts 2 s into its media.
  f.video(first, "v-cam", 1.2345, 4, "cam", 0.5, VideoContentKind::Camera, "take-1");
  // Shares the group "take-1" with the camera segment, which is what links the two in the written
  // document. Its media start is 1.0 + 0.5 = 1.5 s.
  f.audio(first, "a-mic", 1.2345, 4, "mic", 0.5, AudioContentKind::Microphone, "take-1");
  // Two layers of screen; the second segment uses the same clip again.
  f.video(first, "v-screen", 0, 6, "screen", 0, VideoContentKind::Screen);
  // Lies within the 0 to 6 s of the segment before it, and the two are expected on separate
  // tracks. Its 3 s into the clip are also 3 s into the media, as this clip has no offset.
  f.video(first, "v-screen-2", 1, 2, "screen", 3, VideoContentKind::Screen);
  Scene& second = f.scene("s2", "Baaa");
  f.clip(second, "other", "other");
  f.video(second, "v-other", 0, 1, "other", 0, std::nullopt);
  f.audio(second, "a-other", 0, 1, "other", 0, std::nullopt);

  // Has to exist before the model is built, so that a warning given on the way is recorded.
  tavmir_test_log::Capture log;
  // Only the microphone's media has a path here; the others fall back to their location. The space
  // in the name is for the URL check at the end.
  const ExportTimeline timeline = build_export_timeline(f.project, {{"mic", "/out/medias/mic copy.wav"}});
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(timeline.name, "Launch video");
  EXPECT_EQ(timeline.timebase, 60u);
  EXPECT_EQ(timeline.width, 1280u);
  EXPECT_EQ(timeline.height, 720u);
  // None, then Camera, then Screen; none, then Microphone. The second scene starts at 6 s.
  EXPECT_EQ(summary(timeline.video_tracks),
            (std::vector<std::vector<std::string>>{
                {"/rec/other.mp4 6.000000-7.000000 @0.000000 /60.000000"},
                {"/rec/cam.mp4 1.234500-5.234500 @2.500000 /30.000000 take-1"},
                {"/rec/screen.mp4 0.000000-6.000000 @0.000000 /40.000000"},
                {"/rec/screen.mp4 1.000000-3.000000 @3.000000 /40.000000"},
            }));
  EXPECT_EQ(summary(timeline.audio_tracks),
            (std::vector<std::vector<std::string>>{
                {"/rec/other.mp4 6.000000-7.000000 @0.000000 /60.000000"},
                {"/out/medias/mic copy.wav 1.234500-5.234500 @1.500000 /50.000000 take-1"},
            }));
  // Track 1 is the Camera layer, after the one without a kind. The times are compared exactly
  // because the summary rounds: 1.2345 s has to come back from ticks as the same double.
  const ExportClip& cam = timeline.video_tracks[1].clips[0];
  EXPECT_EQ(cam.start, 1.2345);
  EXPECT_EQ(cam.end, 5.2345);
  EXPECT_EQ(cam.media_start, 2.5);

  // The export dialog's choices never reach the model.
  for (auto format : {ExportTimelineFormat::DaVinciXML, ExportTimelineFormat::PremiereProXML,
                      ExportTimelineFormat::FinalCutProXML, ExportTimelineFormat::OtherXML}) {
    for (bool layouts : {false, true}) {
      // Works on a copy, so each of the eight combinations differs from the first project in the
      // dialog alone. The whole model is compared, not just its tracks.
      Project chosen = f.project;
      chosen.export_timeline_dialog = ExportTimelineDialog{format, layouts};
      EXPECT_EQ(build_export_timeline(chosen, {{"mic", "/out/medias/mic copy.wav"}}), timeline);
    }
  }

  // Written, the camera clip and the microphone clip of one group link to each other.
  tavmir_test_support::TempDir dir;
  const fs::path path = dir / "project.xml";
  tavmir_export_timeline::export_timeline(timeline, {path, tavmir_export_timeline::ExportFormat::Fcp7});
  // xmllint parses the file and, with --noout, prints nothing but errors: this checks that the XML
  // is well formed, not what it says.
  const auto lint = tavmir_test_support::run({"xmllint", "--noout", path.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  const std::string text = tavmir_test_support::read_file(path);
  std::size_t links = 0;
  for (std::size_t at = text.find("<link>"); at != std::string::npos; at = text.find("<link>", at + 1)) ++links;
  // Counted over the whole document, so links written for clips without a group would change the
  // number too.
  EXPECT_EQ(links, 4u);
  // The path becomes a file URL, in which the space has to be written as %20.
  EXPECT_NE(text.find("<pathurl>file:///out/medias/mic%20copy.wav</pathurl>"), std::string::npos);
}

TEST(ExportTimelineAdapter, SegmentsThatCannotBeExportedAreLeftOutWithAWarning) {
  // Each case describes one media and how the segments reach it. The project always holds clip "c"
  // and media "m", so the names "gone" and "lost" are what make a clip or media missing.
  struct Case {
    const char* name;
    std::optional<double> duration;
    std::optional<std::string> location;
    MediaPaths media_paths;
    const char* clip;      // the clip the segments show
    const char* media;     // the clip's media
    std::vector<std::string> warnings;
    std::vector<std::string> paths;  // of the exported video and audio clip
  };
  // Each case has a video and an audio segment on the same clip, so a failure is expected twice,
  // video first. The case with neither location nor duration fixes the order of the checks: only
  // the missing path is reported. In "not ready" the map has a path, but for another media, which
  // must not be used.
  const Case cases[] = {
      {"exported", 10, "/rec/m.mp4", {}, "c", "m", {}, {"/rec/m.mp4", "/rec/m.mp4"}},
      {"copied", 10, "/rec/m.mp4", {{"m", "/out/m.mp4"}}, "c", "m", {}, {"/out/m.mp4", "/out/m.mp4"}},
      {"copied, no location", 10, std::nullopt, {{"m", "/out/m.mp4"}}, "c", "m", {}, {"/out/m.mp4", "/out/m.mp4"}},
      {"clip missing", 10, "/rec/m.mp4", {}, "gone", "m", {"Clip not found: gone", "Clip not found: gone"}, {}},
      {"media missing", 10, "/rec/m.mp4", {}, "c", "lost", {"Media not found: lost", "Media not found: lost"}, {}},
      {"not ready", 10, std::nullopt, {{"other", "/out/o.mp4"}}, "c", "m",
       {"Media is not ready, skipping segment: m", "Media is not ready, skipping segment: m"}, {}},
      {"not ready, no duration", std::nullopt, std::nullopt, {}, "c", "m",
       {"Media is not ready, skipping segment: m", "Media is not ready, skipping segment: m"}, {}},
      {"no duration", std::nullopt, "/rec/m.mp4", {}, "c", "m",
       {"Video media does not have a duration, skipping segment: m",
        "Audio media does not have a duration, skipping segment: m"},
       {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.media("m", c.duration, c.location);
    Scene& scene = f.scene("s", "Aaaa");
    f.clip(scene, "c", c.media);
    f.video(scene, "v", 0, 2, c.clip, 0, VideoContentKind::Screen);
    f.audio(scene, "a", 0, 2, c.clip, 0, AudioContentKind::Microphone);
    // A new capture for each case, so its records can be compared as a whole with the warnings
    // expected.
    tavmir_test_log::Capture log;
    const ExportTimeline timeline = build_export_timeline(f.project, c.media_paths);
    std::vector<std::string> warnings;
    for (const auto& line : log.records()) {
      EXPECT_EQ(line.level, tavmir_log::Level::Warn) << c.name;
      EXPECT_EQ(line.target, "tavmir_export_timeline_adapter") << c.name;
      warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
    // A layer keeps its track when nothing of it is exported.
    ASSERT_EQ(timeline.video_tracks.size(), 1u) << c.name;
    // Both sizes are asserted, not just expected, because the first track of each list is read
    // below.
    ASSERT_EQ(timeline.audio_tracks.size(), 1u) << c.name;
    std::vector<std::string> paths;
    // Goes through pointers to avoid copying the tracks, video before audio as in the expected
    // paths.
    for (const auto* track : {&timeline.video_tracks[0], &timeline.audio_tracks[0]}) {
      for (const ExportClip& clip : track->clips) paths.push_back(clip.media_path.string());
    }
    EXPECT_EQ(paths, c.paths) << c.name;
  }
}

// The scene has no segments, so there is no layer to make a track from; an empty project is
// exported and not refused.
TEST(ExportTimelineAdapter, AProjectWithoutLayersHasNoTracks) {
  Fixture f;
  f.scene("s", "Aaaa");
  // The model's width is unsigned, so this checks that a negative one is passed on with its bits
  // unchanged: 2^32 - 1 = 4294967295.
  f.project.render_target.width = -1;
  const ExportTimeline timeline = build_export_timeline(f.project, {});
  EXPECT_TRUE(timeline.video_tracks.empty());
  EXPECT_TRUE(timeline.audio_tracks.empty());
  EXPECT_EQ(timeline.width, 4294967295u);
}

}  // namespace adapter_test
