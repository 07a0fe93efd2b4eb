/*
 * Builds one large project in memory from literals and loop counters only, so repeated calls give
 * equal content. Sources come first; then each scene gets its take with media and clips, and after
 * them the timeline segments that point at those clips. Records refer to each other by string id,
 * and both ends of a link rebuild the same id from the same number. One clip counter runs across
 * all scenes and ties clips, media and segments together.
 */
#include "persistence_project.hpp"

#include <string>

#include "tavmir_rich_text/rich_text.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_bench {

namespace {

namespace st = tavmir_store;

constexpr int kScenes = 1000;
constexpr int kSegmentsPerScene = 10;
constexpr int kClipsPerScene = 2;  // one take each; one media per clip

// The tail is the same everywhere, so only prefix and number tell ids apart. The maps are keyed by
// them: a repeated number would overwrite a record.
std::string id(const char* prefix, int n) { return prefix + std::to_string(n) + "-6f1d2c3b-8a4e-4c1d"; }

}  // namespace

st::Project make_persistence_project() {
  st::Project p{};
  p.id = "project-1";
  p.name = "A large project";
  for (int s = 0; s < 3; ++s) {
    st::ProjectSource source{};
    source.id = id("source-", s);
    source.seq.value = "O" + std::to_string(s);
    source.name = "Source";
    source.kind = st::SourceKind::Screen{false};
    source.enabled = true;
    source.preferred_source_affinities = {"usb-0000:00:14.0-1", "HD Webcam"};
    source.preferred_source_configuration = st::SourceConfiguration::Camera{1920, 1080, 30.0};
    p.sources[source.id] = source;
  }
  int clip_number = 0;
  for (int s = 0; s < kScenes; ++s) {
    st::Scene scene{};
    scene.id = id("scene-", s);
    scene.seq.value = "O" + std::to_string(s);
    scene.name = "Scene " + std::to_string(s);
    scene.script = tavmir_serde::json_reader::from_str<tavmir_rich_text::RichText>(
        R"({"selection":null,"content":[{"type":"paragraph","content":[{"type":"text","text":"What we record next and why it matters.","bold":null,"italic":null,"code":null,"strike":null}]}]})");
    st::Take take{};
    take.id = id("take-", s);
    take.started_at = 1700000000.125 + s;
    // 30.375 s after the start, equal to the duration of the take's media and clips.
    take.ended_at = 1700000030.5 + s;
    for (int c = 0; c < kClipsPerScene; ++c, ++clip_number) {
      st::Media media{};
      media.id = id("media-", clip_number);
      media.kind = c == 1 ? st::MediaKind::Audio : st::MediaKind::Video;
      media.status = st::MediaStatus::Ready{};
      media.source = id("capture-", c);
      media.project_source = id("source-", c);
      media.duration = 30.375;
      if (c == 1) {
        st::Transcription transcription;
        st::TranscriptionSegment segment;
        for (int w = 0; w < 8; ++w) segment.tokens.push_back({" word" + std::to_string(w), w * 0.5, w * 0.5 + 0.4});
        transcription.segments.push_back(segment);
        media.transcription_status = st::TranscriptionStatus::Success{transcription};
      }
      p.medias[media.id] = media;
      st::Clip clip{};
      clip.id = id("clip-", clip_number);
      clip.media = media.id;
      clip.source = media.project_source;
      clip.duration = 30.375;
      take.clips[clip.id] = clip;
    }
    for (int g = 0; g < kSegmentsPerScene; ++g) {
      st::SceneTimelineSegment segment{};
      // Numbered across the project, not per scene: scene 2 with g = 3 gives 23.
      segment.id = id("segment-", s * kSegmentsPerScene + g);
      segment.start = 2.5 * g;
      segment.duration = 2.5;
      if (g % 2 == 0) {
        // The clip loop has already moved clip_number past this scene's two clips, so minus 2 is
        // the first, the video one: in scene 3 the counter stands at 8 and the clip is 6. The 2
        // has to follow kClipsPerScene.
        segment.kind = st::SceneTimelineSegmentKind::VideoClip{scene.id, take.id, id("clip-", clip_number - 2), 0.5 * g,
                                                               "collapse-1", st::VideoContentKind::Screen};
      } else {
        segment.kind = st::SceneTimelineSegmentKind::Layout{
            st::LayoutKind::ScreenWithCameraCorner{st::LayoutSource{st::VideoContentKind::Screen, 0},
                                                   st::LayoutSource{st::VideoContentKind::Camera, 1}}};
      }
      segment.edited = g % 2 == 0;
      segment.group = "group-" + std::to_string(s);
      segment.created_at = 1700000000.25 + g;
      scene.timeline.segments[segment.id] = segment;
    }
    scene.takes[take.id] = take;
    p.scenes[scene.id] = scene;
  }
  return p;
}

}  // namespace tavmir_bench
