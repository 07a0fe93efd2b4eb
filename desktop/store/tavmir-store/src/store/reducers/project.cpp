// One open project, addressed by any scope inside it: its own fields, dialogs, advices and
// timeline selection, the audio properties of selected segments, source bindings in bulk,
// and the removal of all recorded material. The entities below it (playback, scene, take,
// media, project source) are reduced by the dispatcher afterwards.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/reducers/editing/editing.hpp"
#include "store/reducers/editing/support.hpp"
#include "store/reducers/reducers.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_store::store::project {

// Applies a command to an open project by reading its state and pushing patches, without changing
// the state directly. Editing commands are offered first; then groups of handlers are tried in
// turn for fields, dialogs, selection, audio, source bindings and bulk deletion. A handler returns
// true when the command is its own, even if nothing needed changing, and that ends the search.
// Most patches are for the project itself, while audio, binding and take removal patches carry the
// narrower scope of the segment, source or scene they change.
constexpr const char* kProjectLogTarget = "tavmir_store::store::project";

// The given items in their order, then every segment of the project (in any scene) whose
// group is the group of a given item and which the list does not hold yet.
std::vector<TimelineSelection> selection_with_groups(const Project& project,
                                                     const std::vector<TimelineSelection>& items) {
  std::vector<TimelineSelection> out = items;
  std::set<std::string> groups;
  for (const auto& item : items) {
    const Scene* scene = tavmir::lookup(project.scenes, item.scene_id);
    // An item whose scene or segment is unknown adds no group, but it stays in the result, since
    // the given list was copied whole.
    if (scene == nullptr) continue;
    const SceneTimelineSegment* segment = tavmir::lookup(scene->timeline.segments, item.segment_id);
    if (segment != nullptr && segment->group) groups.insert(*segment->group);
  }
  if (groups.empty()) return out;
  // Seeded with the given items so that the group search cannot add them again. Duplicates within
  // the given list itself are kept.
  std::set<std::pair<std::string, std::string>> held;
  for (const auto& item : out) held.emplace(item.scene_id, item.segment_id);
  for (const auto& [scene_id, scene] : project.scenes) {
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      if (!segment.group || groups.count(*segment.group) == 0) continue;
      // emplace reports whether the pair was new, so one call both tests and records it. Given A1,
      // whose group also holds A2 and, in another scene, B1, the result starts with A1 and gains
      // A2 and B1.
      if (held.emplace(scene_id, segment_id).second) out.push_back(TimelineSelection{scene_id, segment_id});
    }
  }
  return out;
}

// An arm that sets fields of the project: `set` fills the builder from the payload.
template <class V, class Set>
bool project_field_arm(ReduceContext<Project>& ctx, Set set) {
  // Returns whether the command is a V. V must be named at the call, as it cannot be deduced from
  // the arguments. The patch is pushed whenever the type matches, without comparing old and new
  // values.
  const V* command = ctx.command_as<V>();
  if (command == nullptr) return false;
  auto patch = ctx.builder();
  set(patch, *command);
  ctx.push(patch);
  return true;
}

bool reduce_project_fields(ReduceContext<Project>& ctx) {
  using B = PatchBuilder<ProjectPatch>;
  using K = CommandKind;
  // The || chain stops at the first arm that matches, so at most one patch is pushed, and the
  // result is false when no arm knows the command.
  return project_field_arm<K::SelectActiveProjectTool>(ctx, [](B& p, const auto& c) { p.set_active_tool(c.tool); }) ||
         project_field_arm<K::ProjectStorageStatusUpdate>(
             ctx, [](B& p, const auto& c) { p.set_storage_status(c.status); }) ||
         project_field_arm<K::ProjectActiveEditPanelUpdate>(
             ctx, [](B& p, const auto& c) { p.set_active_edit_panel(c.panel); }) ||
         project_field_arm<K::ProjectRenderTargetUpdate>(
             ctx, [](B& p, const auto& c) { p.set_render_target(c.target); }) ||
         project_field_arm<K::ProjectClosingUpdate>(ctx, [](B& p, const auto& c) { p.set_closing(c.closing); }) ||
         project_field_arm<K::ProjectNameUpdate>(ctx, [](B& p, const auto& c) { p.set_name(c.name); }) ||
         project_field_arm<K::ProjectTimelineRangeUpdate>(
             ctx, [](B& p, const auto& c) { p.set_timeline_range(c.range); }) ||
         project_field_arm<K::ProjectTimelineToolUpdate>(
             ctx, [](B& p, const auto& c) { p.set_timeline_tool(c.tool); }) ||
         // An advice of the same id is replaced; closing an advice the project does not
         // hold still pushes its (empty) patch.
         project_field_arm<K::AdviceCreate>(
             ctx, [](B& p, const auto& c) { p.insert_advice(c.advice.id, c.advice); }) ||
         project_field_arm<K::AdviceClose>(ctx, [](B& p, const auto& c) { p.remove_advice(c.id); });
}

// Opening and closing a dialog only needs the payload, so those commands use the plain arms. The
// last two commands build on the dialog already in the state and are written out below.
bool reduce_project_dialogs(ReduceContext<Project>& ctx) {
  using B = PatchBuilder<ProjectPatch>;
  using K = CommandKind;
  const Project& project = ctx.state();
  if (project_field_arm<K::ProjectExportTimelineDialogUpdate>(
          ctx, [](B& p, const auto& c) { p.set_export_timeline_dialog(c.options); }) ||
      project_field_arm<K::ProjectExportTimelineDialogClose>(
          ctx, [](B& p, const auto&) { p.set_export_timeline_dialog(std::nullopt); }) ||
      project_field_arm<K::ProjectExportRecordingsDialogUpdate>(
          ctx, [](B& p, const auto& c) { p.set_export_recordings_dialog(c.dialog); }) ||
      project_field_arm<K::ProjectExportRecordingsDialogClose>(
          ctx, [](B& p, const auto&) { p.set_export_recordings_dialog(std::nullopt); }) ||
      project_field_arm<K::ProjectTakePreviewDialogOpen>(
          ctx, [](B& p, const auto& c) { p.set_take_preview_dialog(c.dialog); }) ||
      project_field_arm<K::ProjectTakePreviewDialogClose>(
          ctx, [](B& p, const auto&) { p.set_take_preview_dialog(std::nullopt); }) ||
      project_field_arm<K::ProjectRecoveryDialogOpen>(
          ctx, [](B& p, const auto& c) { p.set_recovery_dialog(RecoveryDialog{c.medias}); }) ||
      project_field_arm<K::ProjectRecoveryDialogClose>(
          ctx, [](B& p, const auto&) { p.set_recovery_dialog(std::nullopt); })) {
    return true;
  }
  if (const auto* update = ctx.command_as<K::ProjectTakePreviewDialogMainClipIdUpdate>()) {
    // Without an open dialog there is nothing to change.
    if (project.take_preview_dialog) {
      // The patch replaces the whole dialog, so a copy is changed and written back; that keeps the
      // dialog's other fields.
      TakePreviewDialog dialog = *project.take_preview_dialog;
      dialog.main_clip_id = update->main_clip_id;
      auto patch = ctx.builder();
      patch.set_take_preview_dialog(std::move(dialog));
      ctx.push(patch);
    }
    // Still true when no dialog was open: the command was recognised, and the later handlers need
    // not be tried.
    return true;
  }
  if (const auto* add = ctx.command_as<K::ProjectRecoveryDialogMediasAdd>()) {
    // Appended as sent: an id already listed is listed twice.
    RecoveryDialog dialog;
    // Without a recovery dialog the list starts empty, so adding medias also creates the dialog.
    if (project.recovery_dialog) dialog = *project.recovery_dialog;
    dialog.medias.insert(dialog.medias.end(), add->medias.begin(), add->medias.end());
    auto patch = ctx.builder();
    patch.set_recovery_dialog(std::move(dialog));
    ctx.push(patch);
    return true;
  }
  return false;
}

// A segment is matched by scene id and segment id together, the same pair that the sets in this
// file use as their key.
bool same_selection_item(const TimelineSelection& a, const TimelineSelection& b) {
  return a.scene_id == b.scene_id && a.segment_id == b.segment_id;
}

// Each selection command works out the complete new selection, and the single patch at the end
// replaces the old one with it.
bool reduce_project_selection(ReduceContext<Project>& ctx) {
  using K = CommandKind;
  const Project& project = ctx.state();
  std::vector<TimelineSelection> selection;
  if (const auto* update = ctx.command_as<K::ProjectTimelineSelectionUpdate>()) {
    // Groups are completed unless the command forbids it, in which case the list is stored exactly
    // as sent.
    selection = update->prevent_group_selection.value_or(false) ? update->selection
                                                                : selection_with_groups(project, update->selection);
  } else if (const auto* add = ctx.command_as<K::ProjectTimelineSelectionAdd>()) {
    // Items already selected keep their places and new ones follow, each added once even if the
    // command or a group names it again.
    selection = project.timeline_selection;
    std::set<std::pair<std::string, std::string>> held;
    for (const auto& item : selection) held.emplace(item.scene_id, item.segment_id);
    for (auto& item : selection_with_groups(project, add->selection)) {
      // The ids are copied into the set before the item is moved from, so the order of these two
      // steps matters.
      if (held.emplace(item.scene_id, item.segment_id).second) selection.push_back(std::move(item));
    }
  } else if (const auto* xor_ = ctx.command_as<K::ProjectTimelineSelectionXor>()) {
    // Membership is judged against the selection as it was before the command, so an
    // unselected item named twice is appended twice.
    std::set<std::pair<std::string, std::string>> before;
    for (const auto& item : project.timeline_selection) before.emplace(item.scene_id, item.segment_id);
    selection = project.timeline_selection;
    // Group members are toggled one by one, not as a unit. If only A1 is selected and the command
    // names A2 of the same group, the expanded list is A2, A1: A2 is added and A1 is removed,
    // which leaves A2 alone.
    for (auto& item : selection_with_groups(project, xor_->selection)) {
      if (before.count({item.scene_id, item.segment_id}) != 0) {
        // Removes every copy of the item, so a selection that holds it twice loses both. A second
        // mention in the command then finds nothing to remove.
        std::erase_if(selection, [&](const TimelineSelection& s) { return same_selection_item(s, item); });
      } else {
        selection.push_back(std::move(item));
      }
    }
  } else if (ctx.command_as<K::ProjectTimelineSelectionSelectAll>() != nullptr) {
    // Covers every segment of every scene, so groups need no completing. It relies on the
    // selection having started empty.
    for (const auto& [scene_id, scene] : project.scenes) {
      for (const auto& entry : scene.timeline.segments) selection.push_back(TimelineSelection{scene_id, entry.first});
    }
  } else {
    // Leaves before the patch is built; otherwise an unrelated command would overwrite the
    // selection with an empty one.
    return false;
  }
  auto patch = ctx.builder();
  patch.set_timeline_selection(std::move(selection));
  ctx.push(patch);
  return true;
}

// Sets one audio property on every selected audio segment. Items naming what the project
// does not hold are logged and skipped; segments of other kinds are skipped silently.
template <class Set>
void update_selected_audio(ReduceContext<Project>& ctx, const std::vector<TimelineSelection>& selection,
                           const char* what, Set set) {
  // Works on the selection sent with the command alone: it neither falls back to the project's
  // selection nor completes groups. Each audio segment gets its own patch, so one item that is
  // skipped does not hold up the others.
  const Project& project = ctx.state();
  for (const auto& item : selection) {
    const Scene* scene = tavmir::lookup(project.scenes, item.scene_id);
    if (scene == nullptr) {
      tavmir_log::warn(kProjectLogTarget, "Received timeline audio {} update, but scene was not found {}", what,
                       item.scene_id);
      continue;
    }
    const SceneTimelineSegment* segment = tavmir::lookup(scene->timeline.segments, item.segment_id);
    if (segment == nullptr) {
      tavmir_log::warn(kProjectLogTarget, "Received timeline audio {} update, but audio segment was not found {}",
                       what, item.segment_id);
      continue;
    }
    const auto* audio = std::get_if<SceneTimelineSegmentKind::AudioClip>(&segment->kind.value);
    if (audio == nullptr) continue;
    // The kind is replaced as a whole, so the current audio clip is copied and one property
    // changed; its other settings carry over.
    SceneTimelineSegmentKind::AudioClip changed = *audio;
    set(changed);
    // The patch is addressed to the segment, not to the project: the ids come from the selected
    // item, and the project id from the path of the command being reduced.
    PatchBuilder<SceneTimelineSegmentPatch> patch(
        *segment, SceneTimelineSegmentScope{
                      .scene_timeline_segment_id = item.segment_id, .project_id = ctx.path().project_id,
                      .scene_id = item.scene_id});
    patch.set_kind(SceneTimelineSegmentKind(std::move(changed)));
    ctx.push(patch);
  }
}

// Each branch passes a label, used only in the log messages, and a setter for one property. The
// setters hold `c` by reference, which is fine because they run before the call returns.
bool reduce_project_audio(ReduceContext<Project>& ctx) {
  using K = CommandKind;
  using Audio = SceneTimelineSegmentKind::AudioClip;
  if (const auto* c = ctx.command_as<K::ProjectTimelineAudioVolumeUpdate>()) {
    update_selected_audio(ctx, c->selection, "volume", [&](Audio& a) { a.volume_filter = c->volume; });
  } else if (const auto* c = ctx.command_as<K::ProjectTimelineAudioNoiseCancellingStrengthUpdate>()) {
    update_selected_audio(ctx, c->selection, "noise cancelling strength",
                          [&](Audio& a) { a.noise_cancelling_filter = c->strength; });
  } else if (const auto* c = ctx.command_as<K::ProjectTimelineAudioNoiseCancellingModeUpdate>()) {
    update_selected_audio(ctx, c->selection, "noise cancelling mode",
                          [&](Audio& a) { a.noise_cancelling_mode = c->mode; });
  } else {
    return false;
  }
  return true;
}

// Every binding is applied on its own: one that names an unknown source is logged and skipped, and
// those after it still take effect.
bool reduce_project_source_bindings(ReduceContext<Project>& ctx) {
  const auto* batch = ctx.command_as<CommandKind::ProjectSourceBindingBatchUpdate>();
  if (batch == nullptr) return false;
  for (const auto& binding : batch->bindings) {
    const ProjectSource* source = tavmir::lookup(ctx.state().sources, binding.project_source);
    if (source == nullptr) {
      tavmir_log::warn(kProjectLogTarget, "Received source batch update, but project source was not found {}",
                       binding.project_source);
      continue;
    }
    PatchBuilder<ProjectSourcePatch> patch(
        *source, ProjectSourceScope{.project_id = ctx.path().project_id, .project_source_id = binding.project_source});
    patch.set_binded_source(binding.source);
    ctx.push(patch);
  }
  return true;
}

// The two flags work independently. Deleting medias alone leaves takes and segments in place,
// deleting takes alone leaves the media records, and with neither set the command is accepted
// without a patch.
bool reduce_project_contents_delete(ReduceContext<Project>& ctx) {
  const auto* command = ctx.command_as<CommandKind::ProjectContentsDelete>();
  if (command == nullptr) return false;
  const Project& project = ctx.state();
  // The recording's take and media would go while its files are still being written.
  if ((command->delete_medias || command->delete_takes) && editing::holds_live_take(ctx)) {
    // Thrown before the first patch is pushed, so a refused delete removes nothing.
    throw tavmir::Error("Can't delete the project's contents while a take is being recorded into it");
  }
  if (command->delete_medias) {
    auto patch = ctx.builder();
    // All removals are gathered in one patch, which is pushed even when the project has no media.
    for (const auto& entry : project.medias) patch.remove_media(entry.first);
    ctx.push(patch);
  }
  if (command->delete_takes) {
    // The scenes and their scripts stay; every take goes, and every segment with them
    // (layouts and zooms included). A scene that has neither gets no patch.
    for (const auto& [scene_id, scene] : project.scenes) {
      const SceneScope scope{.project_id = ctx.path().project_id, .scene_id = scene_id};
      if (!scene.takes.empty()) {
        PatchBuilder<ScenePatch> takes(scene, scope);
        for (const auto& entry : scene.takes) takes.remove_take(entry.first);
        ctx.push(takes);
      }
      if (!scene.timeline.segments.empty()) {
        PatchBuilder<ScenePatch> timeline(scene, scope);
        // Replaces the timeline with an empty one in a patch separate from the takes, so a scene
        // that has segments but no takes is cleared too.
        timeline.set_timeline(SceneTimeline{});
        ctx.push(timeline);
      }
    }
  }
  return true;
}

// The result of the editing step is not looked at: the project's own handlers are tried after it
// whether or not it took the command.
void reduce(ReduceContext<Project>& ctx) {
  editing::reduce_editing(ctx);
  // The || chain is used only to stop at the first handler that accepts the command; its value is
  // dropped. A command that none of them knows passes without an error.
  reduce_project_fields(ctx) || reduce_project_dialogs(ctx) || reduce_project_selection(ctx) ||
      reduce_project_audio(ctx) || reduce_project_source_bindings(ctx) || reduce_project_contents_delete(ctx);
}

}  // namespace tavmir_store::store::project
