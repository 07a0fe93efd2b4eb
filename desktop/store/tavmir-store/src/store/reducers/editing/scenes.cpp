// Scenes: creating, ordering, activating, deleting, splitting and merging them; the project
// side of creating and deleting takes; clip offsets by media.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/reducers/editing/support.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/entity_ids.hpp"
#include "tavmir_store/media_times.hpp"
#include "tavmir_store/store/project/utils/scene_names.hpp"
#include "tavmir_store_core/sequence_keys.hpp"

namespace tavmir_store::store::project::editing {

namespace sequence = tavmir_store_core::sequence;

// Applies the commands that change which scenes a project has, their order and the active one, and
// keeps clip references right when takes move or disappear. reduce_scenes picks one arm per
// command; the arms check first and throw before they push, so a refused command changes nothing.
// Clip segments name a take by scene id and take id, and a scene may play takes of another scene,
// so deleting, splitting and merging also have to reach the timelines of other scenes. The state
// does not change during a command: what an arm needs to know about its own earlier steps it must
// track itself.
constexpr const char* kExpectedSceneScope = "Expected a scene scope";

// The result points into the caller's string, so the optional passed in must outlive it; a
// temporary would leave the view dangling.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Addresses a scene below the project, whereas ctx.builder() addresses the project itself. The
// scene passed in is the base of the patch.
PatchBuilder<ScenePatch> scene_builder(const Ctx& ctx, const Scene& scene) {
  return PatchBuilder<ScenePatch>(scene, SceneScope{.project_id = ctx.path().project_id, .scene_id = scene.id});
}

// Clip segments that play a take of scene `from` play it from scene `to` instead.
bool repoint_clip_segments(SceneTimelineSegment& segment, const std::string& from, const std::string& to) {
  std::string* scene_id = nullptr;
  if (auto* video = std::get_if<SceneTimelineSegmentKind::VideoClip>(&segment.kind.value)) scene_id = &video->scene_id;
  if (auto* audio = std::get_if<SceneTimelineSegmentKind::AudioClip>(&segment.kind.value)) scene_id = &audio->scene_id;
  // Segments that are not clips, and clips that play another scene's take, stay unchanged. The
  // result tells split_scene whether a timeline needs a patch at all.
  if (scene_id == nullptr || *scene_id != from) return false;
  *scene_id = to;
  return true;
}

// The take being recorded lives in scene `id`: removing the scene would lose it, and the
// media that the recording still writes would belong to no take.
void refuse_while_recording_into(const Ctx& ctx, const std::string& id, const char* refusal) {
  // An id that the project does not hold passes without an error, which create_scene relies on for
  // ordinary new scenes.
  const auto scene = ctx.state().scenes.find(id);
  if (scene != ctx.state().scenes.end() && holds_live_take(ctx, scene->second)) throw tavmir::Error(refusal);
}

void create_scene(Ctx& ctx, const CommandKind::ProjectSceneCreate& command) {
  const Project& project = ctx.state();
  // These checks come before any patch is built and look at the scene as it was sent, including
  // its takes.
  check_media_times(command.scene);
  check_new_ids(project, command.scene);
  // A scene of an id that the project holds takes that scene's place: not while it is
  // recorded into, and never without a take that it holds, nor a take's recording (a clip
  // and its medium), since recordings leave a project only through a take's delete, which
  // asks the user first.
  refuse_while_recording_into(ctx, command.scene.id, "Can't replace a scene while a take is being recorded into it");
  if (const auto held = project.scenes.find(command.scene.id); held != project.scenes.end()) {
    for (const auto& [take_id, take] : held->second.takes) {
      const auto sent = command.scene.takes.find(take_id);
      // A take counts as kept if each of its stored clips is sent again with the same id and the
      // same medium; additional takes and clips are fine. If the project holds take t1 with clip
      // c1 on medium m1, sending t1 without c1, or with c1 on m2, is refused.
      const bool whole = sent != command.scene.takes.end() &&
                         std::ranges::all_of(take.clips, [&](const auto& clip) {
                           const auto kept = sent->second.clips.find(clip.first);
                           return kept != sent->second.clips.end() && kept->second.media == clip.second.media;
                         });
      if (!whole) throw tavmir::Error("Can't replace scene " + command.scene.id + " without its take " + take_id);
    }
  }
  Scene scene = command.scene;
  // Whatever order key the sender put in the scene is overwritten: its place follows from the
  // neighbours named in `after` and `before`.
  scene.seq = sequence::assign_lseq(project.scenes, optional_view(command.after), optional_view(command.before));
  auto patch = ctx.builder();
  // The new scene becomes active unless the command says otherwise; a missing flag counts as no
  // objection.
  if (!command.prevent_focus.value_or(false)) patch.set_active_scene(scene.id);
  // The key is copied out before the scene itself is moved into the same call.
  std::string id = scene.id;
  patch.insert_scene(std::move(id), std::move(scene));
  ctx.push(patch);
}

// Only what ordering needs: moving scenes must not copy their timelines.
struct SceneKey {
  std::string id;
  sequence::LSeq seq;
};

void move_scenes(Ctx& ctx, const CommandKind::ProjectScenesMove& command) {
  const Project& project = ctx.state();
  // Every id is checked before the first move, so the at() calls below find their scenes.
  for (const std::string& id : command.scenes) {
    if (!project.scenes.contains(id)) throw tavmir::Error("Scene " + id + " not found");
  }
  // The project keeps its old keys during the command, so the moves are played through on this
  // copy. Otherwise the second scene would be placed against positions that the first move has
  // already changed.
  std::map<std::string, SceneKey> working;
  for (const auto& [id, scene] : project.scenes) working.emplace(id, SceneKey{scene.id, scene.seq});
  // Advances with each scene, so the scenes end up in the order in which they are listed. With a,
  // b, c, d, moving d and c after a puts d behind a, then c behind d: a, d, c, b.
  std::optional<std::string> after = command.after;
  for (const std::string& id : command.scenes) {
    // A scene placed next to itself stays where it is.
    if (after == id || command.before == id) {
      // Even a scene that stays put becomes the anchor for the one that follows it.
      after = id;
      continue;
    }
    const sequence::LSeq key = sequence::assign_lseq(working, optional_view(after), optional_view(command.before));
    auto patch = scene_builder(ctx, project.scenes.at(id));
    patch.set_seq(key);
    ctx.push(patch);
    // The next assign_lseq call must see this scene at its new place.
    working.at(id).seq = key;
    after = id;
  }
}

void update_active_scene(Ctx& ctx) {
  const auto& scope = ctx.command().scope;
  // A command without a scene scope, or with a scope of another type, is not an error: it leaves
  // the project with no active scene.
  const auto* scene = scope ? std::get_if<Scope::Scene>(&scope->value) : nullptr;
  // The front end would show a scene that is not there.
  if (scene && !ctx.state().scenes.contains(scene->value.scene_id)) {
    tavmir_log::warn(kTarget, "Received active scene update, but scene was not found {}", scene->value.scene_id);
    return;
  }
  auto patch = ctx.builder();
  patch.set_active_scene(scene ? std::optional<std::string>(scene->value.scene_id) : std::nullopt);
  ctx.push(patch);
}

// Makes the scene before or after the scoped one active and puts the caret where typing would go
// on. The caret is part of the neighbour's script, so this takes a scene patch as well as the
// project patch. At either end of the scene order there is no neighbour and nothing happens.
void move_to_neighbour(Ctx& ctx, bool previous) {
  const std::string& id = scene_scope_id(ctx, kExpectedSceneScope);
  const auto found = sequence::scene_neighbours(ctx.state().scenes, id);
  if (!found) return;
  const Scene* target = previous ? found->previous : found->next;
  if (target == nullptr) return;
  // A neighbour without a script has no caret to place but still becomes active.
  if (target->script) {
    tavmir_rich_text::RichText script = *target->script;
    std::uint64_t caret = 0;
    if (previous) {
      caret = script.end_position();
    } else {
      // Going forward puts the caret at position 1, or at 0 when the script has no content; going
      // back puts it at the script's end.
      caret = script.content.empty() ? 0 : 1;
    }
    // Both ends of the selection are the caret, so no text is selected.
    script.selection = tavmir_rich_text::Selection{caret, caret};
    auto scene_patch = scene_builder(ctx, *target);
    scene_patch.set_script(std::move(script));
    ctx.push(scene_patch);
  }
  auto patch = ctx.builder();
  patch.set_active_scene(target->id);
  ctx.push(patch);
}

void delete_scene(Ctx& ctx) {
  const Project& project = ctx.state();
  const std::string& id = scene_scope_id(ctx, kExpectedSceneScope);
  refuse_while_recording_into(ctx, id, "Can't delete a scene while a take is being recorded into it");
  auto patch = ctx.builder();
  patch.remove_scene(id);
  // The active scene is changed only if it is the one being deleted. With a, b and c, deleting the
  // active b activates a, deleting the active a activates b, and deleting the last remaining scene
  // leaves none active.
  if (project.active_scene == id) {
    std::optional<std::string> active;
    if (const auto found = sequence::scene_neighbours(project.scenes, id)) {
      if (found->previous != nullptr) {
        active = found->previous->id;
      } else if (found->next != nullptr) {
        active = found->next->id;
      }
    }
    patch.set_active_scene(std::move(active));
  }
  ctx.push(patch);
  // The scene's takes leave with it: nothing may play them any more.
  if (project.scenes.contains(id)) remove_segments_playing_scene(ctx, id, {id});
}

// The new id goes to the first half and the old id stays with the second. The first half keeps the
// takes, so references to them have to be moved in three places: its own timeline, the preview
// dialog and the timelines of the other scenes.
void split_scene(Ctx& ctx, const CommandKind::ProjectSceneSplit& command) {
  const Project& project = ctx.state();
  const std::string& id = scene_scope_id(ctx, kExpectedSceneScope);
  const auto found = sequence::scene_neighbours(project.scenes, id);
  if (!found) throw tavmir::Error("Scene not found");
  const Scene& scene = *found->current;
  // Without a script there is no text to divide, so the command ends without a patch.
  if (!scene.script) return;
  // The takes go on under a new id: the recording's target would name a scene without them.
  refuse_while_recording_into(ctx, id, "Can't split a scene while a take is being recorded into it");
  // Converting a negative position to an unsigned number would turn it into a huge one, so it is
  // refused before the cast.
  if (command.position < 0) throw tavmir::Error("out of range integral type conversion attempted");
  tavmir_rich_text::RichText before = *scene.script;
  // split_at shortens `before` to the text ahead of the position and returns the rest.
  tavmir_rich_text::RichText after = before.split_at(static_cast<std::uint64_t>(command.position));

  // The text before the caret, the takes and the timeline go on under a new id at the old
  // place; everything that named the scene for its takes follows them there.
  Scene first = scene;
  first.id = ctx.new_id();
  first.script = std::move(before);
  for (auto& [segment_id, segment] : first.timeline.segments) repoint_clip_segments(segment, id, first.id);

  // Starts as a full copy, so the fields not set below, including the id, stay those of the split
  // scene.
  Scene second = scene;
  second.script = std::move(after);
  // The first half keeps the old key, so the second needs one between that and the next scene's:
  // a, s, b becomes a, first, second, b. Without a next scene there is no upper bound.
  second.seq = sequence::LSeq{sequence::key_between(sequence::key_text(scene.seq),
                                                    found->next ? std::optional<std::string_view>(
                                                                      sequence::key_text(found->next->seq))
                                                                : std::nullopt)};
  // The takes went to the first half together with the timeline; leaving them here too would put
  // the same takes in two scenes.
  second.takes.clear();
  second.timeline = SceneTimeline{};
  // The split scene's own name is in the list as well, so the name for the second half is chosen
  // against the first half's too.
  std::vector<std::string> names;
  for (const auto& [other_id, other] : project.scenes) {
    if (other.name) names.push_back(*other.name);
  }
  second.name = utils::scene_names::unique_scene_name(optional_view(scene.name), names);

  auto patch = ctx.builder();
  // The old id now stands for the text after the caret, so the second half becomes the active
  // scene.
  patch.set_active_scene(id);
  // The dialog shows a take of the split scene, so it has to follow the take to the new id.
  if (project.take_preview_dialog && project.take_preview_dialog->scene_id == id) {
    TakePreviewDialog dialog = *project.take_preview_dialog;
    dialog.scene_id = first.id;
    patch.set_take_preview_dialog(std::move(dialog));
  }
  // Needed after `first` has been moved away: as its key here and as the new target in the loop
  // below.
  const std::string moved_id = first.id;
  patch.insert_scene(moved_id, std::move(first));
  patch.insert_scene(id, std::move(second));
  ctx.push(patch);

  for (const auto& [other_id, other] : project.scenes) {
    // The timeline under this id is the old one; its segments were already repointed in the first
    // half.
    if (other_id == id) continue;
    // Created at the first segment that changes, so a scene that plays none of the moved takes
    // gets no patch.
    std::optional<PatchBuilder<SceneTimelinePatch>> builder;
    for (const auto& [segment_id, segment] : other.timeline.segments) {
      SceneTimelineSegment moved = segment;
      if (!repoint_clip_segments(moved, id, moved_id)) continue;
      if (!builder) builder.emplace(timeline_builder(ctx, other));
      builder->insert_segment(segment_id, std::move(moved));
    }
    if (builder) ctx.push(*builder);
  }
}

// Appends the scene's script to that of the scene before it and removes the scene together with
// its takes. The previous scene is changed as a copy and inserted whole.
void merge_with_previous(Ctx& ctx) {
  const Project& project = ctx.state();
  const std::string& id = scene_scope_id(ctx, kExpectedSceneScope);
  const auto found = sequence::scene_neighbours(project.scenes, id);
  // This covers both a scene that does not exist and the first scene, which has nothing before it.
  if (!found || found->previous == nullptr) throw tavmir::Error("No previous scene to merge with");
  refuse_while_recording_into(ctx, id, "Can't merge a scene while a take is being recorded into it");
  const Scene& current = *found->current;
  Scene previous = *found->previous;
  // If one of the two scenes has a script, the result has that one; if neither has, the result
  // stays without.
  if (previous.script && current.script) {
    previous.script->append(*current.script);
  } else if (current.script) {
    previous.script = current.script;
  }
  // The merged scene's takes leave the project: the previous scene stops playing them too.
  std::vector<std::string> gone;
  for (const auto& [segment_id, segment] : previous.timeline.segments) {
    const auto ref = clip_ref(segment);
    if (ref && ref->scene_id == id) gone.push_back(segment_id);
  }
  for (const std::string& segment_id : gone) previous.timeline.segments.erase(segment_id);

  auto patch = ctx.builder();
  patch.remove_scene(id);
  patch.set_active_scene(previous.id);
  // Copied before `previous` is moved into the patch, since both the key and the call at the end
  // need it.
  std::string previous_id = previous.id;
  patch.insert_scene(previous_id, std::move(previous));
  ctx.push(patch);
  // Other scenes may play the takes that leave as well. The previous scene lost its segments of
  // that kind in the copy inserted above.
  remove_segments_playing_scene(ctx, id, {id, previous_id});
}

// Adds the media of a new take to the project; the take itself is not inserted here. All checks
// come before the patch, so a take that is refused leaves no media behind.
void create_take_media(Ctx& ctx, const CommandKind::TakeCreate& command) {
  // Its media would be the project's and the take nobody's.
  const auto& scope = ctx.command().scope;
  const std::string* scene_id = scope ? scope->scene_id() : nullptr;
  if (scene_id == nullptr) throw tavmir::Error("No scene id in scope for take create command");
  if (!ctx.state().scenes.contains(*scene_id)) throw tavmir::Error("Scene " + *scene_id + " not found");
  check_media_times(command.take);
  for (const Media& media : command.medias) check_media_times(media);
  // The scene id goes along because the take's ids are checked in relation to the scene that will
  // hold it.
  check_new_ids(ctx.state(), *scene_id, command.take);
  if (is_live_take(ctx, command.take.id)) throw tavmir::Error("Can't replace a take while it is being recorded");
  auto patch = ctx.builder();
  for (const Media& media : command.medias) patch.insert_media(media.id, media);
  ctx.push(patch);
}

// Removes the segments that play the scoped take, from the timelines of all scenes; the take
// itself is not removed here.
void delete_take_segments(Ctx& ctx) {
  const auto& scope = ctx.command().scope;
  const std::string* scene_id = scope ? scope->scene_id() : nullptr;
  if (scene_id == nullptr) throw tavmir::Error("No scene id in scope for take delete command");
  // The scope is known to be present at this point, since a scene id was found in it.
  const std::string* take_id = scope->take_id();
  if (take_id == nullptr) throw tavmir::Error("No take id in scope for take delete command");
  if (is_live_take(ctx, *take_id)) throw tavmir::Error("Can't delete a take while it is being recorded");
  for (const auto& [id, scene] : ctx.state().scenes) {
    auto builder = timeline_builder(ctx, scene);
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      const auto ref = clip_ref(segment);
      // Both ids must match, so a take with the same id in another scene keeps its segments.
      if (ref && ref->scene_id == *scene_id && ref->take_id == *take_id) builder.remove_segment(segment_id);
    }
    push_if_changed(ctx, builder);
  }
}

void update_start_offsets(Ctx& ctx, const CommandKind::ClipStartOffsetUpdateAllForMedia& command) {
  // The one offset applies to all clips, so it is checked once, before the first patch.
  if (!is_possible_media_time(command.start_offset)) {
    throw tavmir::Error(impossible_media_time("start offset for media " + command.media_id, command.start_offset));
  }
  for (const auto& [scene_id, scene] : ctx.state().scenes) {
    for (const auto& [take_id, take] : scene.takes) {
      for (const auto& [clip_id, clip] : take.clips) {
        // Each clip of the medium gets its own patch, addressed by project, scene, take and clip.
        // A medium used by clips in two takes gives two patches; one that no clip uses gives none.
        if (clip.media != command.media_id) continue;
        PatchBuilder<ClipPatch> patch(clip, ClipScope{.project_id = ctx.path().project_id,
                                                      .take_id = take_id,
                                                      .clip_id = clip_id,
                                                      .scene_id = scene_id});
        patch.set_start_offset(command.start_offset);
        ctx.push(patch);
      }
    }
  }
}

// True tells reduce_editing that the command is answered, and the later groups are not asked. This
// also holds when the arm returned without a patch, as for a split of a scene that has no script.
bool reduce_scenes(Ctx& ctx) {
  if (const auto* c = ctx.command_as<CommandKind::ProjectSceneCreate>()) {
    create_scene(ctx, *c);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectScenesMove>()) {
    move_scenes(ctx, *c);
  } else if (ctx.command_as<CommandKind::ProjectActiveSceneUpdate>()) {
    update_active_scene(ctx);
  } else if (ctx.command_as<CommandKind::ProjectMoveToEndOfPreviousScene>()) {
    move_to_neighbour(ctx, true);
  } else if (ctx.command_as<CommandKind::ProjectMoveToStartOfNextScene>()) {
    move_to_neighbour(ctx, false);
  } else if (ctx.command_as<CommandKind::ProjectSceneDelete>()) {
    delete_scene(ctx);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectSceneSplit>()) {
    split_scene(ctx, *c);
  } else if (ctx.command_as<CommandKind::ProjectSceneMergeWithPrevious>()) {
    merge_with_previous(ctx);
  } else if (const auto* c = ctx.command_as<CommandKind::TakeCreate>()) {
    create_take_media(ctx, *c);
  } else if (ctx.command_as<CommandKind::TakeDelete>()) {
    delete_take_segments(ctx);
  } else if (const auto* c = ctx.command_as<CommandKind::ClipStartOffsetUpdateAllForMedia>()) {
    update_start_offsets(ctx, *c);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavmir_store::store::project::editing
