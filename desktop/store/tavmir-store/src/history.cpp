#include "tavmir_store/history.hpp"

#include <iterator>
#include <utility>

#include "tavmir_base/error.hpp"
#include "tavmir_base/map.hpp"

namespace tavmir_store::history {

namespace {

bool same_id(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) {
  return a && b && *a == *b;
}

void push(std::deque<HistoryEntry>& list, std::vector<HistoryEntry> entries) {
  list.insert(list.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

std::vector<HistoryEntry> pop_step(std::deque<HistoryEntry>& list) {
  std::vector<HistoryEntry> step;
  if (list.empty()) return step;
  step.push_back(std::move(list.back()));
  list.pop_back();
  // Copies: the step's vector grows below.
  const auto transaction = step.front().command.transaction;
  const auto interaction = step.front().command.interaction;
  while (!list.empty()) {
    const GenericCommand& older = list.back().command;
    if (!same_id(transaction, older.transaction) && !same_id(interaction, older.interaction)) break;
    step.push_back(std::move(list.back()));
    list.pop_back();
  }
  return step;
}

}  // namespace

void History::push_undo_entries(std::vector<HistoryEntry> entries) { push(undo, std::move(entries)); }
void History::push_redo_entries(std::vector<HistoryEntry> entries) { push(redo, std::move(entries)); }
std::vector<HistoryEntry> History::pop_undo_step() { return pop_step(undo); }
std::vector<HistoryEntry> History::pop_redo_step() { return pop_step(redo); }

tavmir_async::Task<HistoryGuard> HistoryManager::lock_project(std::string project_id) const {
  const auto* history = tavmir::lookup(histories_, project_id);
  if (history == nullptr) throw tavmir::Error("Project not found");
  co_return co_await (*history)->write();
}

tavmir_async::Task<HistoryGuard> HistoryManager::lock_or_create_project(std::string project_id) {
  auto& slot = histories_[project_id];
  if (!slot) slot = std::make_unique<tavmir_async::RwLock<History>>();
  co_return co_await slot->write();
}

}  // namespace tavmir_store::history
