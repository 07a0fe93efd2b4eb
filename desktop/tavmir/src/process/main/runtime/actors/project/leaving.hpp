#pragma once

// What a close saves last: the project as the store holds it when it leaves the store. The
// store goes on taking the project's commands until "project.close" is applied, after the
// close's save; so the close follows the store's updates, from before that save until the
// project's removal, on a copy of the project, and saves the copy when they changed what the
// file stores.

#include <cstdint>
#include <string>

#include "tavmir_async/task.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/project.hpp"

namespace tavmir::process::main::runtime::actors::project {

class LeavingProject {
 public:
  // `copy`: the whole project as the store held it once it had applied patch `sequence`.
  LeavingProject(std::string project_id, tavmir_store::Project copy, std::uint32_t sequence);

  // Takes the records of one update in order; true once one of them took the project out
  // of the store (none after it is the project's). The project's patches numbered after the
  // copy are applied to it; a patch that does not apply throws.
  bool take(const tavmir_store::manager::StoreUpdate& update);

  // Whether a patch taken, numbered before or after the copy, changed what the file stores.
  bool stored_data_changed() const { return touched_; }
  // What those patches changed.
  const tavmir_store_persistence::project::Changes& changes() const { return changes_; }
  // The project as the patches taken leave it.
  tavmir_store::Project& project() { return held_.projects.at(id_); }

 private:
  std::string id_;
  tavmir_store::Root held_;
  std::uint32_t sequence_;
  tavmir_store_persistence::project::Changes changes_ = tavmir_store_persistence::project::Changes::none();
  bool touched_ = false;
};

// Takes `updates` into `leaving` until the project has left the store, or until none is left
// to take while the store no longer holds the project. Throws tavmir_async::Lagged when
// `updates` fell behind, and an error when `limit` passes without an update while the store
// still holds the project.
tavmir_async::Task<void> follow_until_left(tavmir_store::manager::StoreManager store,
                                           tavmir_store::manager::UpdateReceiver& updates, LeavingProject& leaving,
                                           std::string project_id, tavmir_async::Duration limit);

}  // namespace tavmir::process::main::runtime::actors::project
