#include "process/main/runtime/actors/command/export_effects.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using tavmir_store::CommandKind;

tavmir_async::Task<void> request_export_cancel(PlaceholderHandle task, std::int32_t task_id, std::string usage_event,
                                               std::function<void(const UsageEvent&)> capture_usage) {
  if (task_id < 0) throw tavmir::Error("unable to convert task id from command to TaskRequestId");
  co_await task::cancel_task(task, static_cast<task::TaskRequestId>(task_id));
  if (capture_usage) capture_usage(UsageEvent{std::move(usage_event), {}});
}

namespace {

struct Cancel {
  std::int32_t task_id;
  const char* usage_event;
};

std::optional<Cancel> cancel_of(const tavmir_store::GenericCommand& command) {
  if (const auto* c = command.kind.get_if<CommandKind::RequestProjectExportVideoCancel>()) {
    return Cancel{c->task_id, "project.export_video.canceled"};
  }
  if (const auto* c = command.kind.get_if<CommandKind::RequestProjectExportRecordingsCancel>()) {
    return Cancel{c->task_id, "project.export_recordings.canceled"};
  }
  if (const auto* c = command.kind.get_if<CommandKind::RequestProjectExportTimelineCancel>()) {
    return Cancel{c->task_id, "project.export_timeline.canceled"};
  }
  return std::nullopt;
}

}  // namespace

bool start_export_effect(const CommandActorContext& context, std::string_view tag,
                         const tavmir_store::GenericCommand& command) {
  if (auto cancel = cancel_of(command)) {
    if (!context.export_) {
      spawn_effect(not_available(std::string(tag)));
    } else {
      spawn_effect(request_export_cancel(context.export_->task, cancel->task_id, cancel->usage_event,
                                         context.capture_usage));
    }
    return true;
  }
  return false;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
