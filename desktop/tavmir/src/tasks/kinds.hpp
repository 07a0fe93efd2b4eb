#pragma once

// The eleven task kinds, declared in schema/payloads.tvs with their payload records: the
// generator writes each kind's struct (name, payload records, constants, caching, affinity;
// tavmir_task/kind.hpp says what a kind is) and the kind table. Their bodies (`execute`) are
// here in tasks/: the permission bodies (tasks/permissions.hpp), "transcribe_media"
// (tasks/transcribe_media.hpp), the exports (tasks/export_video.hpp, tasks/export_files.hpp),
// thumbnails, waveforms, source pictures, the developer timeline and "recover_media"
// (tasks/recover_media.hpp). The kinds' table is in tavmir-task-jobs, beside the bodies.

#include <filesystem>
#include <string>
#include <string_view>

#include "tasks/payloads.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_task/kind.hpp"
#include "tavmir_task/task_error.hpp"
#include "tavmir_tasks_model/payloads_tasks.hpp"

namespace tavmir::tasks {

using tavmir_task::TaskAffinity;
using tavmir_task::TaskContext;

// The affinity rules of the kinds (`affinity:` in the schema).
// {"<kind>": "true"}
TaskAffinity kind_only_affinity(std::string_view kind);
// {"<kind>": "<path as text, U+FFFD for what is not UTF-8>"}
TaskAffinity kind_and_path_affinity(std::string_view kind, const std::filesystem::path& path);
// {"<kind>": "true", "project": "<project id>"}
TaskAffinity kind_and_project_affinity(std::string_view kind, const std::string& project_id);

// Sends one update; a failure to deliver it becomes the body's error (its text kept).
tavmir_async::Task<void> send_update_or_fail(TaskContext& context, tavmir_task::TaskUpdatePtr update);
template <class U>
tavmir_async::Task<void> send_progress(TaskContext& context, U update) {
  co_await send_update_or_fail(context, tavmir_task::make_update(std::move(update)));
}

// Adds the eleven kinds to the kind table, in its order. Every process calls it at start,
// before the table's first use (tests may add kinds of their own before it); later calls do
// nothing.
void register_kinds();

}  // namespace tavmir::tasks
