/*
 * Collects the task kinds in one process-wide table and looks them up by name. Kinds must be added
 * before the first lookup, which fixes the table.
 */
#include "tavmir_task/kind.hpp"

#include <mutex>

#include "tavmir_base/fatal.hpp"

namespace tavmir_task {
namespace {

struct KindTableState {
  std::mutex mutex;
  bool built = false;
  std::vector<TaskKindEntry> entries;
};

// Built on the first call, whichever caller comes first.
KindTableState& kind_table_state() {
  static KindTableState state;
  return state;
}

}  // namespace

void add_task_kinds(std::span<const TaskKindEntry> kinds) {
  auto& state = kind_table_state();
  std::lock_guard lock(state.mutex);
  if (state.built) tavmir::fatal("task kinds added after the kind table was first used");
  state.entries.insert(state.entries.end(), kinds.begin(), kinds.end());
}

const std::vector<TaskKindEntry>& task_kinds() {
  auto& state = kind_table_state();
  std::lock_guard lock(state.mutex);
  // From here on the entries can't change, so callers may read the returned reference without the
  // lock.
  state.built = true;
  return state.entries;
}

// If a name was added twice, the first entry wins.
const TaskKindEntry* find_task_kind(std::string_view name) {
  for (const auto& entry : task_kinds()) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

// Gives nothing for an unknown kind or a request without arguments.
std::optional<TaskAffinity> request_affinity(const TaskRequest& request) {
  const TaskKindEntry* entry = find_task_kind(request.kind);
  if (entry == nullptr || !request.args) return std::nullopt;
  return entry->affinity(*request.args);
}

}  // namespace tavmir_task
