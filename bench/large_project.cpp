/*
 * Builds a big project in memory from loop counters and constants alone, so each call gives the
 * same content. Sources come first, then each scene with its script, its takes and its timeline.
 * Entities refer to each other by id strings from large_id, so the numbers used in one loop must
 * agree with those of another. Each entity is filled completely and then copied into its parent's
 * map under its id, so a change made after that copy would not reach the project.
 */
#include "large_project.hpp"

#include <string>
#include <utility>

namespace tavmir_bench {

using namespace tavmir_store;

// The tail is constant, so an id is unique only as far as prefix and n are: large_id("take-", 7)
// gives "take-7-6f1d2c3b-8a4e-4c1d". Numbers are not padded, so string order is not creation
// order.
std::string large_id(const char* prefix, int n) { return prefix + std::to_string(n) + "-6f1d2c3b-8a4e-4c1d"; }

namespace {

tavmir_rich_text::RichText script(int scene) {
  tavmir_rich_text::RichText text;
  for (int p = 0; p < 3; ++p) {
    tavmir_rich_text::TextNode node{};
    node.text = "Scene " + std::to_string(scene) + ", paragraph " + std::to_string(p) +
                ": what we record next and why it matters.";
    tavmir_rich_text::ParagraphNode paragraph{};
    paragraph.content.emplace_back(tavmir_rich_text::InlineNode::Text{std::move(node)});
    text.content.emplace_back(tavmir_rich_text::BlockNode::Paragraph{std::move(paragraph)});
  }
  return text;
}

// Cycles through four kinds by g % 4. Ten segments give three video clips (0, 4, 8), three audio
// clips (1, 5, 9), two layouts (2, 6) and two zooms (3, 7). Only the clip kinds use the ids passed
// in.
SceneTimelineSegmentKind segment_kind(int g, const std::string& scene, const std::string& take,
                                      const std::string& clip) {
  switch (g % 4) {
    case 0:
      return SceneTimelineSegmentKind::VideoClip{scene, take, clip, 0.5 * g, "collapse-1", VideoContentKind::Screen};
    case 1:
      return SceneTimelineSegmentKind::AudioClip{scene,
                                                 take,
                                                 clip,
                                                 0.5 * g,
                                                 std::nullopt,
                                                 0.8,
                                                 0.25,
                                                 NoiseCancellingMode::Quality,
                                                 AudioContentKind::Microphone};
    case 2: {
      LayoutSource camera{VideoContentKind::Camera, 0};
      LayoutSource screen{VideoContentKind::Screen, 0};
      return SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::ScreenWithCameraCorner{screen, camera}}};
    }
    default:
      return SceneTimelineSegmentKind::ScreenZoom{
          ScreenZoom{2.0, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Position{0.25, 0.75}}}};
  }
}

}  // namespace

Project make_large_project() {
  Project project{};
  project.id = "project-1";
  project.name = "A large project";
  for (int s = 0; s < 3; ++s) {
    ProjectSource source{};
    source.id = large_id("source-", s);
    source.seq.value = "O" + std::to_string(s) + "ab";
    // The order camera, microphone, screen is also the order of a take's clips, which find their
    // source by the same index.
    source.name = s == 0 ? "Camera" : s == 1 ? "Microphone" : "Screen";
    source.kind = s == 0   ? SourceKind{SourceKind::Camera{}}
                  : s == 1 ? SourceKind{SourceKind::Microphone{}}
                           : SourceKind{SourceKind::Screen{false}};
    source.enabled = true;
    source.preferred_source_affinities = {"usb-0000:00:14.0-1", "HD Webcam"};
    if (s == 0) source.preferred_source_configuration = SourceConfiguration::Camera{1920, 1080, 30.0};
    project.sources[source.id] = source;
  }
  int clip_number = 0;
  for (int s = 0; s < kLargeScenes; ++s) {
    Scene scene{};
    scene.id = large_id("scene-", s);
    scene.seq.value = "O" + std::to_string(s);
    scene.name = "Scene " + std::to_string(s);
    scene.script = script(s);
    std::string last_take, last_clip;
    for (int t = 0; t < kLargeTakes; ++t) {
      Take take{};
      // Numbers takes across the project: with two takes per scene, take 1 of scene 3 is 3 * 2 + 1
      // = 7.
      take.id = large_id("take-", s * kLargeTakes + t);
      take.started_at = 1700000000.125 + s;
      // 30.375 s after the start, the same length that the medias and clips below are given.
      take.ended_at = 1700000030.5 + s;
      // clip_number is never reset, so a media and its clip share one number: scene 3, take 1,
      // clip 1 is 3 * 6 + 1 * 3 + 1 = 22.
      for (int c = 0; c < kLargeClips; ++c, ++clip_number) {
        Media media{};
        media.id = large_id("media-", clip_number);
        media.kind = c == 1 ? MediaKind::Audio : MediaKind::Video;
        media.status = MediaStatus::Ready{};
        media.source = large_id("capture-", c);
        // Must produce the same id as the sources loop; c runs over 0 to 2 just as s does there.
        media.project_source = large_id("source-", c);
        media.duration = 30.375;
        if (c == 1) {
          Transcription transcription;
          TranscriptionSegment segment;
          // Words start 0.5 s apart and last 0.4 s, so the eighth runs from 3.5 to 3.9 s.
          for (int w = 0; w < 8; ++w) segment.tokens.push_back({" word" + std::to_string(w), w * 0.5, w * 0.5 + 0.4});
          transcription.segments.push_back(segment);
          media.transcription_status = TranscriptionStatus::Success{transcription};
        }
        media.location = "/home/user/Videos/Tavmir/project-1/medias/" + media.id + ".mp4";
        project.medias[media.id] = media;
        Clip clip{};
        clip.id = large_id("clip-", clip_number);
        clip.media = media.id;
        clip.source = media.project_source;
        clip.duration = 30.375;
        take.clips[clip.id] = clip;
        // Overwritten by each clip, so the timeline below refers to the scene's last one: clip-5
        // of take-1 in scene 0.
        last_clip = clip.id;
      }
      last_take = take.id;
      scene.takes[take.id] = take;
    }
    for (int g = 0; g < kLargeSegmentsPerScene; ++g) {
      SceneTimelineSegment segment{};
      segment.id = large_id("segment-", s * kLargeSegmentsPerScene + g);
      // Segments touch without overlapping: ten of 2.5 s cover 0 to 25 s.
      segment.start = 2.5 * g;
      segment.duration = 2.5;
      segment.kind = segment_kind(g, scene.id, last_take, last_clip);
      segment.edited = g % 2 == 0;
      segment.group = "group-" + std::to_string(s);
      segment.created_at = 1700000000.25 + g;
      scene.timeline.segments[segment.id] = segment;
    }
    project.scenes[scene.id] = scene;
  }
  return project;
}

}  // namespace tavmir_bench
