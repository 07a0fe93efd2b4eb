#pragma once

// The store manager: the one state, the projects' undo and redo histories, and the channel
// on which every change leaves the store. A StoreManager is a handle; its copies share all
// three. Its writing operations (apply_command, undo, redo) belong to one writer, the
// command actor.
//
// Locks, always in this order: the state lock, the histories lock, one project's history
// lock. A writing operation holds what it took from reducing or taking the step until its
// updates are sent, so updates leave in sequence order and no reader sees half a change.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/history.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_store/view.hpp"

namespace tavmir_store::manager {

// A project's numbers of undo and redo entries right after a change.
struct HistoryUpdate {
  std::string project_id;
  std::uint32_t undo = 0;
  std::uint32_t redo = 0;

  bool operator==(const HistoryUpdate&) const = default;
};
BOOST_DESCRIBE_STRUCT(HistoryUpdate, (), (project_id, undo, redo))

// What the update channel carries.
struct StoreUpdate {
  // A non-empty batch of records, in increasing sequence order without gaps.
  struct Patch {
    std::vector<store::GenericPatchRecord> records;
  };
  struct History {
    HistoryUpdate update;
  };
  std::variant<Patch, History> value;

  const std::vector<store::GenericPatchRecord>* patch_records() const {
    const auto* p = std::get_if<Patch>(&value);
    return p ? &p->records : nullptr;
  }
  const HistoryUpdate* history_update() const {
    const auto* h = std::get_if<History>(&value);
    return h ? &h->update : nullptr;
  }
};

// An undo or redo refused because its step would take away takes that it did not bring:
// recorded since, into a scene that the step removes or puts back as it was before them.
// takes() names them (ids of the project); the step goes once they are let go.
class TakesWouldGo : public tavmir::Error {
 public:
  TakesWouldGo(std::string text, std::vector<std::string> takes)
      : tavmir::Error(std::move(text)), takes_(std::move(takes)) {}
  const std::vector<std::string>& takes() const { return takes_; }

 private:
  std::vector<std::string> takes_;
};

using UpdateReceiver = tavmir_async::broadcast::Receiver<StoreUpdate>;
using StateLock = view::StateLock;
using HistoriesLock = tavmir_async::RwLock<history::HistoryManager>;

class StoreManager {
 public:
  // The update channel keeps the latest this many updates (rounded up to 16384).
  static constexpr std::size_t kUpdateCapacity = 10000;

  // Turns a command into patches against the state, without changing it, with the
  // manager's clock and id generator.
  using Reduce = std::function<std::vector<GenericPatch>(const store::Store&, const GenericCommand&,
                                                         const store::Environment&)>;

  // An empty store (patch_sequence 0), no histories, and an update channel without
  // receivers (updates sent before the first subscribe are dropped). Commands are reduced
  // with the system clock and random UUIDs.
  StoreManager();
  // The same with the clock and id generator of `environment` (a missing one is the
  // system's), for every command of this manager and its copies.
  explicit StoreManager(store::Environment environment);
  // The same with a reduce step of the caller's in place of Store::reduce.
  explicit StoreManager(Reduce reduce, store::Environment environment = store::Environment::system());

  // A receiver of every update sent after this call.
  UpdateReceiver subscribe() const;

  view::View view() const { return view::View(state_); }
  // Read access to the state under its lock. Writes go through apply_command, undo and redo
  // only.
  view::StateReader state() const { return view::StateReader(state_); }
  const std::shared_ptr<HistoriesLock>& histories() const { return histories_; }
  const store::Environment& environment() const { return environment_; }

  // Reduces the command, numbers and applies its patches, and sends them. A command whose
  // scope names a project gets that project's history created if it has none; with an
  // interaction id it is also recorded there (which empties the project's redo history,
  // since a redo is only valid right after its undo) and the History update goes out
  // before the Patch update. A change that brings a take into the project empties the redo
  // history too, recorded or not (a recording's "take.create"): a redo of older patches
  // could take the take away again; a History update then goes out first as well. A
  // command on a project whose patches change nothing (none, or each finds every value as
  // it would set it) is taken back whole: patch_sequence stays, nothing is recorded or
  // sent, and the redo history is kept. Throws StoreError when reducing or applying fails;
  // the state, the histories and the channel are then as they were.
  tavmir_async::Task<void> apply_command(GenericCommand command) const {
    return apply_command_with(*this, std::move(command));
  }

  // Undoes the step at the back of the project's undo history, or redoes the step at the
  // back of its redo history; the Patch update goes out before the History update. An
  // empty step changes and sends nothing. A step that would take away a live take of the
  // project (is_live_take, entity_lookup.hpp) is refused whole ("Can't undo this while a
  // take is being recorded into it", "Can't redo ..."), the step kept. So is a step that
  // would take away takes that it did not bring (HistoryEntry::takes_made), unless each is
  // in `may_go`: TakesWouldGo ("Can't undo this without deleting the takes recorded
  // since", "Can't redo ...") names them. Throws tavmir::Error "Project not found" for a
  // project without a history, and StoreError when applying fails, leaving the state and
  // the history as they were.
  tavmir_async::Task<void> undo(std::string project_id, std::vector<std::string> may_go = {}) const {
    return step(*this, std::move(project_id), Direction::Undo, std::move(may_go));
  }
  tavmir_async::Task<void> redo(std::string project_id, std::vector<std::string> may_go = {}) const {
    return step(*this, std::move(project_id), Direction::Redo, std::move(may_go));
  }

  // Sends one Patch update; an empty list, or nobody listening, sends nothing. A failed
  // send is logged, never returned.
  void broadcast_patch_records(std::vector<store::GenericPatchRecord> records) const;
  // Sends one History update with the history's counts as they are now; nothing when
  // nobody listens. A failed send is logged, never returned.
  void broadcast_history_update(std::string project_id, const history::History& history) const;

 private:
  enum class Direction { Undo, Redo };
  // The coroutines hold their own copy of the handle: a task may start after the handle
  // that made it is gone.
  static tavmir_async::Task<void> apply_command_with(StoreManager self, GenericCommand command);
  static tavmir_async::Task<void> step(StoreManager self, std::string project_id, Direction direction,
                                       std::vector<std::string> may_go);
  void send(StoreUpdate update) const;

  std::shared_ptr<StateLock> state_;
  std::shared_ptr<HistoriesLock> histories_;
  tavmir_async::broadcast::Sender<StoreUpdate> updates_;
  std::shared_ptr<const Reduce> reduce_;  // null: Store::reduce
  store::Environment environment_;
};

}  // namespace tavmir_store::manager

TAVMIR_SERDE_DECLARE(tavmir_store::manager::HistoryUpdate);
