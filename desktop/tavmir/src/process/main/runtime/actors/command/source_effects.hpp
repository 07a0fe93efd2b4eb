#pragma once

// The effects around the projects' sources: the automatic bindings, the latest source setup
// kept after a binding changes, and the preparation of sources for capture.

#include <string>
#include <string_view>
#include <vector>

#include "process/main/runtime/actors/local_capture/handle.hpp"
#include "process/main/runtime/actors/recording/handle.hpp"
#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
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

// The recording actor's handle from the context. Throws "The recording actor is not
// available yet" without one.
recording::RecordingActorHandle recording_of(const CommandActorContext& context);

// An effect that fails with `message` (a request whose actor is missing).
tavmir_async::Task<void> fail_with(std::string message);

// The source requests: the automatic bindings, the preparation for capture (not available
// yet without the recording actor), the bindings' refresh after "sources.update" (beside its
// store step), and the previews of a window's sources, registered and unregistered now (the
// dispatch checked the window; "The source preview actor is not available yet" without it).
void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestSourcesRefreshAutoBindings&);
void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestSourcesPrepare& request);
void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::SourcesUpdate&);
void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestSourcesPreviewRegister& request);
void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestSourcesPreviewUnregister& request);
// After the store step of a binding change (its project scope checked by the dispatch).
void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::ProjectSourceBindingUpdate&);

}  // namespace tavmir::process::main::runtime::actors::command::effects
