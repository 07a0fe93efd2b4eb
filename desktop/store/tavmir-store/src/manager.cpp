#include "tavmir_store/manager.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/apply.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/define.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/model_store.hpp"

TAVMIR_SERDE_DEFINE_RECORD(tavmir_store::manager::HistoryUpdate, .name = "HistoryUpdate");

namespace tavmir_store::manager {

namespace {

constexpr const char* kLogTarget = "tavmir_store::manager";

using TakeIds = std::set<std::string>;

// The scenes whose takes a change may bring or take away: those whose takes a patch changes
// and those that a patch of a project puts in or takes out; every scene when a patch
// changes the projects, or a project's scenes, as a whole. A take moves only between scenes
// that the change names, and its id is its project's alone: the takes of these scenes
// before and after the change tell which takes it brought and which it took away, without
// reading the rest of the project.
struct TakeScenes {
  bool all = false;
  std::set<std::string> ids;

  bool none() const { return !all && ids.empty(); }
  void add(const GenericPatch& patch) {
    if (const auto* root = std::get_if<PatchKind::Root>(&patch.kind.value)) {
      const RootPatch& p = *root->value;
      all = all || p.projects || !p.projects_minsert.empty() || !p.projects_mremove.empty();
    } else if (const auto* project = std::get_if<PatchKind::Project>(&patch.kind.value)) {
      const ProjectPatch& p = *project->value;
      all = all || p.scenes.has_value();
      for (const auto& [id, scene] : p.scenes_minsert) ids.insert(id);
      ids.insert(p.scenes_mremove.begin(), p.scenes_mremove.end());
    } else if (const auto* scene = std::get_if<PatchKind::Scene>(&patch.kind.value)) {
      const ScenePatch& p = *scene->value;
      const std::string* id = patch.scope.scene_id();
      if (id != nullptr && (p.takes || !p.takes_minsert.empty() || !p.takes_mremove.empty())) ids.insert(*id);
    }
  }
  void add(const std::vector<store::SharedPatch>& patches) {
    for (const auto& patch : patches) add(*patch);
  }
};

// The ids of the takes that those scenes of `project_id` hold.
TakeIds held_takes(const store::Store& state, const std::string& project_id, const TakeScenes& scenes) {
  TakeIds ids;
  const Project* project = get_project(state.root, project_id);
  if (project == nullptr || scenes.none()) return ids;
  auto add = [&ids](const Scene& scene) {
    for (const auto& [take_id, take] : scene.takes) ids.insert(take_id);
  };
  if (scenes.all) {
    for (const auto& [scene_id, scene] : project->scenes) add(scene);
  } else {
    for (const std::string& id : scenes.ids) {
      if (const auto found = project->scenes.find(id); found != project->scenes.end()) add(found->second);
    }
  }
  return ids;
}

// The ids of `a` that `b` lacks, in order.
std::vector<std::string> lacking(const TakeIds& a, const TakeIds& b) {
  std::vector<std::string> out;
  std::ranges::set_difference(a, b, std::back_inserter(out));
  return out;
}

// Whether `project_id` still holds every one of `takes`, in whichever scene.
bool holds_takes(const store::Store& state, const std::string& project_id, const std::vector<TakeScope>& takes) {
  const Project* project = get_project(state.root, project_id);
  for (const auto& take : takes) {
    if (project == nullptr) return false;
    bool held = false;
    for (const auto& [id, scene] : project->scenes) held = held || scene.takes.contains(take.take_id);
    if (!held) return false;
  }
  return true;
}

// Whether `patches` take away a medium that `project_id` holds in `state` (before they apply).
bool removes_media(const store::Store& state, const std::string& project_id,
                   const std::vector<store::SharedPatch>& patches) {
  const Project* project = get_project(state.root, project_id);
  if (project == nullptr || project->medias.empty()) return false;
  for (const auto& patch : patches) {
    const auto* change = std::get_if<PatchKind::Project>(&patch->kind.value);
    const std::string* id = patch->scope.project_id();
    if (change == nullptr || id == nullptr || *id != project_id) continue;
    const ProjectPatch& p = *change->value;
    if (p.medias) return true;
    for (const std::string& media : p.medias_mremove) {
      if (project->medias.contains(media)) return true;
    }
  }
  return false;
}

std::uint32_t count32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

StoreManager::StoreManager() : StoreManager(store::Environment::system()) {}

StoreManager::StoreManager(store::Environment environment)
    : state_(std::make_shared<StateLock>()),
      histories_(std::make_shared<HistoriesLock>()),
      updates_(kUpdateCapacity),
      environment_(std::move(environment)) {
  if (!environment_.clock) environment_.clock = store::Environment::system().clock;
  if (!environment_.ids) environment_.ids = store::Environment::system().ids;
}

StoreManager::StoreManager(Reduce reduce, store::Environment environment) : StoreManager(std::move(environment)) {
  reduce_ = std::make_shared<const Reduce>(std::move(reduce));
}

UpdateReceiver StoreManager::subscribe() const { return updates_.subscribe(); }

tavmir_async::Task<void> StoreManager::apply_command_with(StoreManager self, GenericCommand command) {
  std::optional<std::string> project_id;
  if (command.scope) {
    if (const std::string* id = command.scope->project_id()) project_id = *id;
  }

  auto state = co_await self.state_->write();
  std::optional<tavmir_async::WriteGuard<history::HistoryManager>> histories;
  std::optional<history::HistoryGuard> history;
  if (project_id) {
    histories.emplace(co_await self.histories_->write());
    history.emplace(co_await (*histories)->lock_or_create_project(std::string(*project_id)));
  }

  std::vector<GenericPatch> patches = self.reduce_ ? (*self.reduce_)(*state, command, self.environment_)
                                                  : state->reduce(command, self.environment_);
  std::vector<store::SharedPatch> shared;
  shared.reserve(patches.size());
  for (auto& patch : patches) shared.push_back(std::make_shared<const GenericPatch>(std::move(patch)));

  TakeScenes take_scenes;
  if (project_id) take_scenes.add(shared);
  const TakeIds takes_before = project_id ? held_takes(*state, *project_id, take_scenes) : TakeIds{};
  const bool media_gone = project_id && !command.interaction && removes_media(*state, *project_id, shared);

  store::detail::AtomicApply change(*state);
  auto batch = change.apply(shared);
  if (project_id && !batch.changed) {
    // Nothing of the project to see, to take back or to save: the numbers are given again
    // to the next change, and the redo history stays valid.
    change.roll_back();
    co_return;
  }
  std::vector<std::string> takes_made;
  bool takes_gone = false;
  if (project_id) {
    const TakeIds takes_after = held_takes(*state, *project_id, take_scenes);
    takes_made = lacking(takes_after, takes_before);
    takes_gone = !lacking(takes_before, takes_after).empty();
  }

  if (project_id && command.interaction) {
    // Redoing old inverses over newer changes could bring back removed entities or put
    // list positions on the wrong items: a redo is only valid while nothing has changed
    // since its undo.
    (*history)->clear_redo();
    std::vector<history::HistoryEntry> entry;
    entry.push_back({std::move(batch.inverses), std::move(command), std::move(takes_made)});
    (*history)->push_undo_entries(std::move(entry));
    self.broadcast_history_update(*project_id, **history);
  } else if ((takes_gone || media_gone) && !((*history)->undo.empty() && (*history)->redo.empty())) {
    // Takes or media taken away outside the history (the deletion of the project's contents,
    // "THE ACTION IS IRREVERSIBLE"): the steps recorded before were made on what went, and
    // one undone or redone would bring back a take whose media are gone, or segments of a
    // take that is gone. Neither list holds after it.
    (*history)->clear();
    self.broadcast_history_update(*project_id, **history);
  } else if (!takes_made.empty() && !(*history)->redo.empty()) {
    // A take that no step brought (a recording's): a redo of a step from before it, say a
    // scene put back as it was, would take it away again.
    (*history)->clear_redo();
    self.broadcast_history_update(*project_id, **history);
  }
  self.broadcast_patch_records(std::move(batch.records));
}

tavmir_async::Task<void> StoreManager::step(StoreManager self, std::string project_id, Direction direction,
                                            std::vector<std::string> may_go) {
  auto state = co_await self.state_->write();
  auto histories = co_await self.histories_->read();
  auto history = co_await histories->lock_project(std::string(project_id));

  const bool undo = direction == Direction::Undo;
  std::vector<history::HistoryEntry> entries = undo ? history->pop_undo_step() : history->pop_redo_step();
  if (entries.empty()) co_return;

  // Every entry of the step applies, or none does and the step goes back where it was.
  std::vector<store::GenericPatchRecord> records;
  std::vector<history::HistoryEntry> made;
  made.reserve(entries.size());
  try {
    // A step that took away the take being recorded (the scene it records into created by
    // the step undone, say) would leave the recording writing media for no take.
    const std::vector<TakeScope> recording = live_takes(state->root, project_id);
    // The takes of the scenes that the step names, before it and around each entry.
    TakeScenes step_scenes;
    for (const auto& entry : entries) step_scenes.add(entry.patches);
    const TakeIds takes_before = held_takes(*state, project_id, step_scenes);
    TakeIds brought;
    store::detail::AtomicApply change(*state);
    for (const auto& entry : entries) {
      TakeScenes entry_scenes;
      entry_scenes.add(entry.patches);
      const TakeIds entry_before = held_takes(*state, project_id, entry_scenes);
      auto batch = change.apply(entry.patches);
      std::vector<std::string> takes_made = lacking(held_takes(*state, project_id, entry_scenes), entry_before);
      brought.insert(entry.takes_made.begin(), entry.takes_made.end());
      made.push_back({std::move(batch.inverses), entry.command, std::move(takes_made)});
      records.insert(records.end(), std::make_move_iterator(batch.records.begin()),
                     std::make_move_iterator(batch.records.end()));
    }
    if (!holds_takes(*state, project_id, recording)) {
      change.roll_back();
      throw tavmir::Error(undo ? "Can't undo this while a take is being recorded into it"
                               : "Can't redo this while a take is being recorded into it");
    }
    // Takes that the step did not bring came since, outside the history (recorded into a
    // scene that the step removes): they go only once the user has let them.
    std::vector<std::string> foreign;
    for (const std::string& take : lacking(takes_before, held_takes(*state, project_id, step_scenes))) {
      if (!brought.contains(take)) foreign.push_back(take);
    }
    const bool let_go = std::ranges::all_of(
        foreign, [&may_go](const std::string& take) { return std::ranges::find(may_go, take) != may_go.end(); });
    if (!let_go) {
      change.roll_back();
      throw TakesWouldGo(undo ? "Can't undo this without deleting the takes recorded since"
                              : "Can't redo this without deleting the takes recorded since",
                         std::move(foreign));
    }
  } catch (const std::exception&) {
    if (undo) {
      history->restore_undo_step(std::move(entries));
    } else {
      history->restore_redo_step(std::move(entries));
    }
    throw;
  }

  if (undo) {
    history->push_redo_entries(std::move(made));
  } else {
    history->push_undo_entries(std::move(made));
  }
  self.broadcast_patch_records(std::move(records));
  self.broadcast_history_update(std::move(project_id), *history);
}

void StoreManager::broadcast_patch_records(std::vector<store::GenericPatchRecord> records) const {
  if (records.empty()) return;
  send(StoreUpdate{StoreUpdate::Patch{std::move(records)}});
}

void StoreManager::broadcast_history_update(std::string project_id, const history::History& history) const {
  send(StoreUpdate{StoreUpdate::History{
      HistoryUpdate{std::move(project_id), count32(history.undo.size()), count32(history.redo.size())}}});
}

void StoreManager::send(StoreUpdate update) const {
  if (updates_.receiver_count() == 0) return;
  try {
    updates_.send(std::move(update));
  } catch (const tavmir_async::ChannelClosed& e) {
    // The last receivers went away after the count.
    tavmir_log::error(kLogTarget, "Failed to send store update {}", e.what());
  }
}

}  // namespace tavmir_store::manager
