/*
 * Turns each transcription command into one TranscriptionRequest and passes it to the
 * transcription actor's queue. The start_transcription_effect overloads differ only in the request
 * they build; queue_transcription then decides between sending it and reporting the command as not
 * available.
 */
#include "process/main/runtime/actors/command/transcription_effects.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using transcription_actor::TranscriptionRequest;

// Shares ownership of the handle, so it stays alive while the send waits.
tavmir_async::Task<void> request_transcription(
    std::shared_ptr<const transcription_actor::TranscriptionActorHandle> transcription, TranscriptionRequest request) {
  co_await transcription->send(std::move(request));
}

namespace {

// The request arrives already built, so the overloads read the project id even when there is no
// actor: the scope must be present in both cases.
void queue_transcription(const CommandActorContext& context, const GenericCommand& command,
                         TranscriptionRequest request) {
  if (!context.transcription) {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  } else {
    spawn_effect(request_transcription(context.transcription, std::move(request)));
  }
}

}  // namespace

void start_transcription_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestProjectTranscribePendingMedias&) {
  queue_transcription(
      context, command,
      TranscriptionRequest{TranscriptionRequest::TranscribePendingMedias{*command_project_id(command)}});
}

void start_transcription_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestProjectTranscribeMedias& request) {
  // The list goes as it came, duplicates included: the actor skips what it queued already.
  queue_transcription(
      context, command,
      TranscriptionRequest{TranscriptionRequest::TranscribeMedias{*command_project_id(command), request.medias}});
}

// The one overload that reads no project id: it covers the transcriptions of every project and
// works for a command without a project scope.
void start_transcription_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestCancelAllTranscriptions&) {
  queue_transcription(context, command, TranscriptionRequest{TranscriptionRequest::CancelAllTranscriptions{}});
}

// Passes the project id along with the medias, so the request is limited to that project.
void start_transcription_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestCancelTranscriptions& request) {
  queue_transcription(
      context, command,
      TranscriptionRequest{TranscriptionRequest::CancelTranscriptions{*command_project_id(command), request.medias}});
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
