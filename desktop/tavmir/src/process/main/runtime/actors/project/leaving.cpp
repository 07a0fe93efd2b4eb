/*
 * Replays the store's updates onto a private copy of a project until the project leaves the store.
 * follow_until_left() pulls updates from a subscription that must predate the copy, and hands each
 * to take(), which applies the newer patches and records what changed in stored data. A true
 * result from take() ends the loop.
 */
#include "process/main/runtime/actors/project/leaving.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/model_store.hpp"

namespace tavmir::process::main::runtime::actors::project {

LeavingProject::LeavingProject(std::string project_id, tavmir_store::Project copy, std::uint32_t sequence)
    : id_(std::move(project_id)), sequence_(sequence) {
  // Kept inside a Root because apply_generic_patch() works on a root, not on a lone project.
  held_.projects.emplace(id_, std::move(copy));
}

bool LeavingProject::take(const tavmir_store::manager::StoreUpdate& update) {
  const auto* records = update.patch_records();
  if (records == nullptr) return false;
  for (const auto& record : *records) {
    const tavmir_store::GenericPatch& patch = *record.patch;
    // With a copy at sequence 40, patch 39 is already in it and only counts as a change, while
    // patch 41 is also applied; applying 39 again would repeat it.
    const bool after_copy = record.sequence > sequence_;
    if (const auto* root = std::get_if<tavmir_store::PatchKind::Root>(&patch.kind.value)) {
      const tavmir_store::RootPatch& change = *root->value;
      const auto& removed = change.projects_mremove;
      if (std::find(removed.begin(), removed.end(), id_) != removed.end()) return true;
      // A project of the same id put in its place is what the store holds from then on.
      const tavmir_store::Project* replaced = nullptr;
      if (const auto found = change.projects_minsert.find(id_); found != change.projects_minsert.end()) {
        replaced = &found->second;
      } else if (change.projects) {
        const auto found_whole = change.projects->find(id_);
        // A whole new project map without this id is a removal too.
        if (found_whole == change.projects->end()) return true;
        replaced = &found_whole->second;
      }
      if (replaced != nullptr) {
        touched_ = true;
        // Changes collected so far describe the project that was just replaced, so they are
        // dropped.
        changes_ = tavmir_store_persistence::project::Changes{};
        if (after_copy) project() = *replaced;
      }
      continue;
    }
    const std::string* id = patch.scope.project_id();
    if (id == nullptr || *id != id_) continue;
    if (patch.touches_persisted_project()) {
      touched_ = true;
      changes_.add(patch);
    }
    if (after_copy) held_.apply_generic_patch(patch);
  }
  return false;
}

tavmir_async::Task<void> follow_until_left(tavmir_store::manager::StoreManager store,
                                           tavmir_store::manager::UpdateReceiver& updates, LeavingProject& leaving,
                                           std::string project_id, tavmir_async::Duration limit) {
  auto holds = [project_id](const tavmir_store::store::Store& state) {
    return state.root.projects.contains(project_id);
  };
  for (;;) {
    std::optional<tavmir_store::manager::StoreUpdate> update = updates.try_recv();
    if (!update) {
      // The store sends its updates before it lets readers in: once it no longer holds the
      // project, every update up to its removal is here to take.
      const bool held = co_await store.view().read_with(holds);
      if (!held) {
        // An update may have arrived between the empty try_recv() above and the look at the store.
        update = updates.try_recv();
        if (!update) co_return;
      } else {
        using tavmir_async::branch;
        // The limit restarts on each pass, so it bounds the silence between updates, including
        // other projects' updates, and not the whole wait.
        auto next = co_await tavmir_async::select(branch<"update">(updates.recv_op()),
                                                  branch<"limit">(tavmir_async::sleep_op(limit)));
        if (next.is<"limit">()) throw tavmir::Error("The project did not leave the store");
        update = std::move(next.get<"update">());
      }
    }
    if (leaving.take(*update)) co_return;
  }
}

}  // namespace tavmir::process::main::runtime::actors::project
