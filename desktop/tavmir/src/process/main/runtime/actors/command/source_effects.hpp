#pragma once

// The effects around the projects' sources: the automatic bindings, the latest source setup
// kept after a binding changes, and the preparation of sources for capture.

#include <string>
#include <string_view>
#include <vector>

#include "process/main/runtime/actors/command/capture_handles.hpp"
#include "process/main/runtime/actors/command/context.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Sends one "project.source.binding.batch_update" per project with proposals, computed from
// one read of the state.
tavmir_async::Task<void> request_sources_refresh_auto_bindings(tavmir_store::manager::StoreManager store,
                                                               CommandActorHandle commands);

// After a binding changed: the project's source setup becomes the latest one.
tavmir_async::Task<void> project_source_binding_update(CommandActorHandle commands, std::string project_id);

tavmir_async::Task<void> request_sources_prepare(recording::RecordingActorHandle recording,
                                                 std::vector<tavmir_store::SourceSpec> sources);

// The recording actor's handle from the context: its placeholder until it lands. Throws
// "The recording actor is not available yet" without one.
recording::RecordingActorHandle recording_of(const CommandActorContext& context);

// An effect that fails with `message` (a request whose actor is missing).
tavmir_async::Task<void> fail_with(std::string message);

// Starts the effect of a source request. False for any other tag.
bool start_source_effect(const CommandActorContext& context, std::string_view tag,
                         const tavmir_store::GenericCommand& command);

}  // namespace tavmir::process::main::runtime::actors::command::effects
