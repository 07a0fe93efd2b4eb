/*
 * Builds the affinity pairs for the task kinds, sends single updates for the task bodies and fills
 * the process-wide kind table. The generated table header comes in midway, after the affinity
 * helpers. Registration adds the payload records first, then the kinds.
 */
#include "tasks/kinds.hpp"

#include <mutex>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir::tasks {

TaskAffinity kind_only_affinity(std::string_view kind) { return TaskAffinity::from_pairs({{std::string(kind), "true"}}); }

TaskAffinity kind_and_path_affinity(std::string_view kind, const std::filesystem::path& path) {
  return TaskAffinity::from_pairs({{std::string(kind), tavmir::utf8::to_lossy(path.native())}});
}

TaskAffinity kind_and_project_affinity(std::string_view kind, const std::string& project_id) {
  return TaskAffinity::from_pairs({{std::string(kind), "true"}, {"project", project_id}});
}

tavmir_async::Task<void> send_update_or_fail(TaskContext& context, tavmir_task::TaskUpdatePtr update) {
  // A tavmir::Error passes through unchanged, so its causes survive; another std::exception keeps
  // just its text and leaves as a tavmir::Error.
  bool sent = true;
  std::string failure;
  try {
    co_await context.send_update(std::move(update));
  } catch (const tavmir::Error&) {
    throw;
  } catch (const std::exception& error) {
    sent = false;
    failure = error.what();
  }
  if (!sent) throw tavmir::Error(failure);
}

}  // namespace tavmir::tasks

// The kinds' affinities and table entries, generated from schema/payloads.tvs.
#include "tavmir_tasks_model/payloads_task_table.hpp"

namespace tavmir::tasks {

void register_kinds() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished. If the lambda throws, the flag
  // stays unset and the next call starts over.
  std::call_once(once, [] {
    register_payloads();
    const std::vector<tavmir_task::TaskKindEntry> kinds = task_kind_entries();
    tavmir_task::add_task_kinds(kinds);
  });
}

}  // namespace tavmir::tasks
