/*
 * Builds a project in memory, piece by piece, for tests that need a timeline without going through
 * the store. A test first makes a scene on a builder and then passes that scene to the static
 * functions, which put segments into it through one shared helper. They all return references to
 * the stored object, so a test can go on to change fields that the parameters do not cover. The
 * free functions at the end make the layout values that a layout segment takes.
 */
#pragma once

// Small projects for the tests: scenes with clip, layout and screen-zoom segments.

#include <optional>
#include <string>
#include <utility>

#include "tavmir_store/project.hpp"

namespace test_model {

using namespace tavmir_store;

class ProjectBuilder {
 public:
  // Scenes come in the order of their keys.
  Scene& scene(const std::string& id, const std::string& seq) {
    // Creates the scene on first use; a second call with the same id gives the same scene with its
    // segments kept and only the order key replaced.
    Scene& scene = project_.scenes[id];
    scene.id = id;
    scene.seq = tavmir_store_core::sequence::LSeq{seq};
    return scene;
  }

  // The clip id is derived from the segment id, so a segment "v1" refers to "clip-v1" in the take
  // "take". Only the reference is made: no take or clip is added to the project.
  static SceneTimelineSegment& video(Scene& scene, const std::string& id, double start, double duration,
                                     std::optional<VideoContentKind> kind, std::int32_t order = 0) {
    return add(scene, id, start, duration,
               SceneTimelineSegmentKind::VideoClip{scene.id, "take", "clip-" + id, 0.0, std::nullopt, kind}, order);
  }

  static SceneTimelineSegment& audio(Scene& scene, const std::string& id, double start, double duration,
                                     std::optional<AudioContentKind> kind, std::int32_t order = 0) {
    return add(scene, id, start, duration,
               SceneTimelineSegmentKind::AudioClip{scene.id, "take", "clip-" + id, 0.0, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt, kind},
               order);
  }

  // Without a kind the segment is still a layout segment, one whose layout is not set.
  static SceneTimelineSegment& layout(Scene& scene, const std::string& id, double start, double duration,
                                      std::optional<LayoutKind> kind) {
    return add(scene, id, start, duration, SceneTimelineSegmentKind::Layout{std::move(kind)}, 0);
  }

  static SceneTimelineSegment& zoom(Scene& scene, const std::string& id, double start, double duration) {
    return add(scene, id, start, duration, SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{2.0, std::nullopt}}, 0);
  }

  const Project& project() const { return project_; }
  Project& project() { return project_; }

 private:
  static SceneTimelineSegment& add(Scene& scene, const std::string& id, double start, double duration,
                                   SceneTimelineSegmentKind kind, std::int32_t order) {
    // Segments are keyed by id within their scene, across all kinds: using an id again overwrites
    // the earlier segment and does not add a second one.
    SceneTimelineSegment& segment = scene.timeline.segments[id];
    segment.id = id;
    segment.start = start;
    segment.duration = duration;
    segment.kind = std::move(kind);
    segment.order = order;
    return segment;
  }

  Project project_;
};

inline LayoutSource screen_source(std::int32_t layer) { return {VideoContentKind::Screen, layer}; }
inline LayoutSource camera_source(std::int32_t layer) { return {VideoContentKind::Camera, layer}; }

inline LayoutKind screen_fullscreen(std::int32_t layer) { return LayoutKind::ScreenFullscreen{screen_source(layer)}; }
inline LayoutKind camera_fullscreen(std::int32_t layer) { return LayoutKind::CameraFullscreen{camera_source(layer)}; }
inline LayoutKind screen_with_camera(std::int32_t screen, std::int32_t camera) {
  return LayoutKind::ScreenWithCameraCorner{screen_source(screen), camera_source(camera)};
}

}  // namespace test_model
