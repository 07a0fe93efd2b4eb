/*
 * Carries out the source requests. Binding changes are not written here: the tasks send follow-up
 * commands through the command actor's own handle, and preparation goes to the recording actor.
 * The preview registrations spawn no task and call the source preview actor directly, before the
 * overload returns. Tasks get their own copies of the handles, since they may outlast the call
 * that started them.
 */
#include "process/main/runtime/actors/command/source_effects.hpp"

#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/heuristics/source_binding.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;

tavmir_async::Task<void> request_sources_refresh_auto_bindings(tavmir_store::manager::StoreManager store,
                                                               CommandActorHandle commands) {
  auto compute = [](const tavmir_store::store::Store& state) {
    return heuristics::source_binding::compute_auto_bindings(state);
  };
  // Temporaries stay out of co_await expressions: g++ 12 destroys them twice.
  const auto view = store.view();
  // All proposals come from this one read and are sent afterwards, so the store may have changed
  // by the time a batch is handled.
  auto proposals = co_await view.read_with(compute);
  for (auto& [project_id, bindings] : proposals) {
    // A project without proposals gets no command. With two bindings for project A, none for B and
    // one for C, two commands go out: a batch of two for A and a batch of one for C.
    if (bindings.empty()) continue;
    CommandKind::ProjectSourceBindingBatchUpdate batch;
    for (auto& [project_source, source] : bindings) {
      batch.bindings.push_back(tavmir_store::SourceBindingUpdate{project_source, source});
    }
    GenericCommand command =
        follow_up(std::move(batch), tavmir_store::Scope::Project{tavmir_store::ProjectScope{project_id}});
    // Waits for room in the queue before the next project; if a send throws, the projects after it
    // get no batch.
    co_await commands.send(std::move(command));
  }
}

tavmir_async::Task<void> project_source_binding_update(CommandActorHandle commands, std::string project_id) {
  GenericCommand command = follow_up(CommandKind::AppActivityLatestProjectSourcesConfigsUpdate{std::move(project_id)});
  co_await commands.send(std::move(command));
}

tavmir_async::Task<void> request_sources_prepare(recording::RecordingActorHandle recording,
                                                 std::vector<tavmir_store::SourceSpec> sources) {
  co_await recording.prepare_sources(std::move(sources));
}

recording::RecordingActorHandle recording_of(const CommandActorContext& context) {
  if (!context.recording) throw tavmir::Error(not_available_text("recording"));
  return *context.recording;
}

// The co_return is never reached, but it makes this function a coroutine: the error belongs to the
// task and surfaces where that is awaited, not in the caller that builds it.
tavmir_async::Task<void> fail_with(std::string message) {
  throw tavmir::Error(std::move(message));
  co_return;
}

namespace {

// A reference into the context is enough here, because the callers use it before they return;
// recording_of copies its handle for a task to keep.
const source_preview::SourcePreviewActorHandle& source_preview_of(const CommandActorContext& context) {
  if (!context.source_preview) throw tavmir::Error(not_available_text("source preview"));
  return *context.source_preview;
}

}  // namespace

void start_source_effect(const CommandActorContext& context, const GenericCommand&,
                         const CommandKind::RequestSourcesRefreshAutoBindings&) {
  spawn_effect(request_sources_refresh_auto_bindings(context.store, context.self));
}

void start_source_effect(const CommandActorContext& context, const GenericCommand&,
                         const CommandKind::RequestSourcesPrepare& request) {
  // Tested before recording_of is called, which would throw out of this overload: the missing
  // actor becomes a failing effect instead.
  if (!context.recording) {
    spawn_effect(fail_with(not_available_text("recording")));
  } else {
    spawn_effect(request_sources_prepare(recording_of(context), request.sources));
  }
}

void start_source_effect(const CommandActorContext& context, const GenericCommand&, const CommandKind::SourcesUpdate&) {
  spawn_effect(sources_update(context.self));
}

void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestSourcesPreviewRegister& request) {
  // Without the preview actor this throws straight to the caller, not inside an effect. The
  // command's source window must be set by now.
  source_preview_of(context).register_sources(request.sources, {*command.source_window, request.tag});
}

void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestSourcesPreviewUnregister& request) {
  source_preview_of(context).unregister_sources(request.sources, {*command.source_window, request.tag});
}

void start_source_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::ProjectSourceBindingUpdate&) {
  // Needs a command with a project scope, as the id is dereferenced here and copied into the task.
  spawn_effect(project_source_binding_update(context.self, *command_project_id(command)));
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
