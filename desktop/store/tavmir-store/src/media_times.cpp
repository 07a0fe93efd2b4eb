/*
 * Keeps media times within the range that the two predicates define. The check functions walk from
 * a project down through medias, scenes, takes, clips and segments and throw at the first
 * impossible value, changing nothing. The repair function walks the same values but replaces each
 * bad one and goes on, returning a message per replacement. Both word their messages through the
 * same formatter.
 */
#include "tavmir_store/media_times.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"

namespace tavmir_store {

namespace {

// Every message is built before this is called, even when the value is fine, since the arguments
// are evaluated first.
void check(bool possible, std::string_view what, double seconds) {
  if (!possible) throw tavmir::Error(impossible_media_time(what, seconds));
}

void check_segment(const SceneTimelineSegment& segment) {
  check(is_possible_timeline_start(segment.start), "start of segment " + segment.id, segment.start);
  check(is_possible_media_time(segment.duration), "duration of segment " + segment.id, segment.duration);
}

}  // namespace

// NaN fails both comparisons, so it counts as impossible, as do the infinities and negative
// values.
bool is_possible_media_time(double seconds) { return seconds >= 0.0 && seconds <= kMaxMediaSeconds; }

// The sign is free here: a segment may start before zero, so -5 passes as a start but would fail
// as a duration. NaN still fails.
bool is_possible_timeline_start(double seconds) { return std::fabs(seconds) <= kMaxMediaSeconds; }

std::string impossible_media_time(std::string_view what, double seconds) {
  return fmt::format("The {} is {} s, which no recording can have (0 to {} s)", what, seconds, kMaxMediaSeconds);
}

// An absent duration is valid and passes unchecked; the same holds for a clip's duration.
void check_media_times(const Media& media) {
  if (media.duration) check(is_possible_media_time(*media.duration), "duration of media " + media.id, *media.duration);
}

void check_media_times(const Take& take) {
  for (const auto& [id, clip] : take.clips) {
    check(is_possible_media_time(clip.start_offset), "start offset of clip " + clip.id, clip.start_offset);
    if (clip.duration) check(is_possible_media_time(*clip.duration), "duration of clip " + clip.id, *clip.duration);
  }
}

void check_media_times(const Scene& scene) {
  for (const auto& [id, take] : scene.takes) check_media_times(take);
  for (const auto& [id, segment] : scene.timeline.segments) check_segment(segment);
}

void check_media_times(const Project& project) {
  for (const auto& [id, media] : project.medias) check_media_times(media);
  for (const auto& [id, scene] : project.scenes) check_media_times(scene);
}

// Afterwards check_media_times accepts the project: optional durations become absent, required
// values become 0. An empty result means nothing was changed.
std::vector<std::string> repair_media_times(Project& project) {
  std::vector<std::string> repaired;
  for (auto& [id, media] : project.medias) {
    if (!media.duration || is_possible_media_time(*media.duration)) continue;
    // The text is built before the reset below, because it quotes the bad duration. It is copied
    // into the result first and only then moved into the error status.
    std::string text = impossible_media_time("duration of media " + media.id, *media.duration);
    repaired.push_back(text);
    media.status = MediaStatus{MediaStatus::Error{std::move(text)}};
    media.duration.reset();
  }
  for (auto& [scene_id, scene] : project.scenes) {
    for (auto& [take_id, take] : scene.takes) {
      for (auto& [clip_id, clip] : take.clips) {
        if (!is_possible_media_time(clip.start_offset)) {
          repaired.push_back(impossible_media_time("start offset of clip " + clip.id, clip.start_offset));
          clip.start_offset = 0.0;
        }
        if (clip.duration && !is_possible_media_time(*clip.duration)) {
          repaired.push_back(impossible_media_time("duration of clip " + clip.id, *clip.duration));
          clip.duration.reset();
        }
      }
    }
    for (auto& [segment_id, segment] : scene.timeline.segments) {
      if (!is_possible_timeline_start(segment.start)) {
        repaired.push_back(impossible_media_time("start of segment " + segment.id, segment.start));
        segment.start = 0.0;
      }
      if (!is_possible_media_time(segment.duration)) {
        repaired.push_back(impossible_media_time("duration of segment " + segment.id, segment.duration));
        segment.duration = 0.0;
      }
    }
  }
  return repaired;
}

}  // namespace tavmir_store
