// A recorded take laid on a scene's timeline: one segment per clip, all in one group, with
// the microphone paired to one picture.

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "store/reducers/editing/support.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir_store::store::project::editing {

// Being a set, the result ignores clip order and repeats: clips from sources a, b and b equal a
// take with one clip each from b and a.
std::set<std::string> clip_sources(const Take& take) {
  std::set<std::string> sources;
  for (const auto& [id, clip] : take.clips) sources.insert(clip.source);
  return sources;
}

// Removals and new segments are gathered in one patch that is pushed as the last step, so an error
// thrown on the way leaves nothing pushed. The take may come from a scene other than the target.
void add_take_to_scene(Ctx& ctx, const CommandKind::ProjectTimelineTakeAddToScene& command) {
  const Project& project = ctx.state();
  const std::string& target_id = scene_scope_id(ctx, "Expected a scene scope for take add command");
  const Scene* target = tavmir::lookup(project.scenes, &target_id);
  if (target == nullptr) throw tavmir::Error("Target scene not found");
  const Scene* source_scene = tavmir::lookup(project.scenes, &command.take_scene_id);
  if (source_scene == nullptr) throw tavmir::Error("Source scene not found");
  const Take* take = tavmir::lookup(source_scene->takes, &command.take_id);
  if (take == nullptr) throw tavmir::Error("Source take not found");

  auto patch = timeline_builder(ctx, *target);
  if (command.replace_matching) {
    // A retake from the same sources replaces the takes before it in this scene.
    const std::set<std::string> sources = clip_sources(*take);
    std::set<std::string> matching;
    for (const auto& [id, other] : target->takes) {
      // When the take belongs to the target scene it matches itself, so its own earlier segments
      // are replaced as well.
      if (clip_sources(other) == sources) matching.insert(id);
    }
    for (const auto& [id, segment] : target->timeline.segments) {
      const auto ref = clip_ref(segment);
      // Only segments that play the target's own takes are removed; clips from another scene's
      // takes stay, even if their sources match.
      if (ref && ref->scene_id == target->id && matching.contains(ref->take_id)) patch.remove_segment(id);
    }
  }

  const Clip* camera = nullptr;
  const Clip* microphone = nullptr;
  const Clip* screen = nullptr;
  for (const auto& [id, clip] : take->clips) {
    const ProjectSource* source = tavmir::lookup(project.sources, &clip.source);
    if (source == nullptr) {
      tavmir_log::error(kTarget, "Source take references a source that does not exist: {}", clip.source);
      continue;
    }
    // Any source that is neither a camera nor a microphone counts as a screen, as it does again
    // when the segment is built below.
    const Clip** slot = std::holds_alternative<SourceKind::Camera>(source->kind.value)       ? &camera
                        : std::holds_alternative<SourceKind::Microphone>(source->kind.value) ? &microphone
                                                                                             : &screen;
    // The first clip of each kind, in the map's order, fills the slot; later ones join the group
    // but get no pair.
    if (*slot == nullptr) *slot = &clip;
  }
  std::map<std::string, std::string> pair_of;  // clip id to pair id
  // The camera comes before the screen: with a camera, a screen and a microphone, the microphone
  // is paired with the camera and the screen is tied to them only by the group.
  const Clip* picture = camera != nullptr ? camera : screen;
  // Without both a microphone and a picture no pair id is made, and the segments are left
  // unpaired.
  if (microphone != nullptr && picture != nullptr) {
    const std::string pair = ctx.new_id();
    pair_of.emplace(microphone->id, pair);
    pair_of.emplace(picture->id, pair);
  }
  const std::string group = ctx.new_id();

  // A clip whose media, media duration or source is missing is logged and skipped, and the other
  // clips are still added.
  for (const auto& [id, clip] : take->clips) {
    const Media* media = get_media(project, clip.media);
    if (media == nullptr) {
      tavmir_log::error(kTarget, "Source take references a media that does not exist: {}", clip.media);
      continue;
    }
    // Applies even to a clip that has a length of its own.
    if (!media->duration) {
      tavmir_log::error(kTarget, "Source take references a media that does not have a duration: {}", clip.media);
      continue;
    }
    const ProjectSource* source = tavmir::lookup(project.sources, &clip.source);
    if (source == nullptr) {
      tavmir_log::error(kTarget, "Source take references a source that does not exist: {}", clip.source);
      continue;
    }
    std::optional<std::string> pair;
    // Looked up by the map key, while the table was filled from the clips' own ids, so pairing
    // depends on each clip being stored under its own id.
    if (const auto found = pair_of.find(id); found != pair_of.end()) pair = found->second;
    SceneTimelineSegment segment{};
    segment.id = ctx.new_id();
    // All clips of the take start together at 0, whatever their lengths.
    segment.start = 0.0;
    // An offset past the media's end leaves nothing of it to play.
    segment.duration = std::max(0.0, playable_seconds(project, clip).value_or(0.0));
    segment.group = group;
    segment.order = 0;
    segment.edited = false;
    segment.created_at = now_seconds(ctx);
    if (std::holds_alternative<SourceKind::Microphone>(source->kind.value)) {
      SceneTimelineSegmentKind::AudioClip audio{};
      audio.scene_id = source_scene->id;
      audio.take_id = command.take_id;
      audio.clip_id = id;
      audio.clip_start = 0.0;
      audio.collapse_group_id = std::move(pair);
      audio.content_kind = AudioContentKind::Microphone;
      segment.kind = SceneTimelineSegmentKind{std::move(audio)};
    } else {
      SceneTimelineSegmentKind::VideoClip video{};
      video.scene_id = source_scene->id;
      video.take_id = command.take_id;
      video.clip_id = id;
      video.clip_start = 0.0;
      video.collapse_group_id = std::move(pair);
      video.content_kind = std::holds_alternative<SourceKind::Camera>(source->kind.value) ? VideoContentKind::Camera
                                                                                           : VideoContentKind::Screen;
      segment.kind = SceneTimelineSegmentKind{std::move(video)};
    }
    // The id is copied out first because the segment is moved in the same call, and reading
    // segment.id there could come after the move.
    std::string segment_id = segment.id;
    patch.insert_segment(std::move(segment_id), std::move(segment));
  }
  ctx.push(patch);
}

// False means the command was not this one and nothing was done. A failure in handling it is
// thrown, not returned as false.
bool reduce_takes(Ctx& ctx) {
  const auto* command = ctx.command_as<CommandKind::ProjectTimelineTakeAddToScene>();
  if (command == nullptr) return false;
  add_take_to_scene(ctx, *command);
  return true;
}

}  // namespace tavmir_store::store::project::editing
