#pragma once

// The export requests and the cancels of their tasks.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/later_requests.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Cancels an export's task request and, once that succeeded, records `usage_event`
// ("project.export_video.canceled" and its siblings).
tavmir_async::Task<void> request_export_cancel(PlaceholderHandle task, std::int32_t task_id, std::string usage_event,
                                               std::function<void(const UsageEvent&)> capture_usage);

// Starts the effect of an export request or an export cancel; false for any other tag.
bool start_export_effect(const CommandActorContext& context, std::string_view tag,
                         const tavmir_store::GenericCommand& command);

}  // namespace tavmir::process::main::runtime::actors::command::effects
