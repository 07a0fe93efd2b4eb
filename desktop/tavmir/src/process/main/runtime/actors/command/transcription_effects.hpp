#pragma once

// The transcription requests: each queues one request on the transcription actor and
// ends without an answer; which medias get transcribed is the actor's business.

#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/transcription/actor.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

tavmir_async::Task<void> request_transcription(std::shared_ptr<const transcription_actor::TranscriptionActorHandle> transcription,
                                               transcription_actor::TranscriptionRequest request);

// Each queues its request (not available yet without the actor). The project commands' scope
// was checked by the dispatch.
void start_transcription_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestProjectTranscribePendingMedias&);
void start_transcription_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestProjectTranscribeMedias& request);
void start_transcription_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestCancelAllTranscriptions&);
void start_transcription_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestCancelTranscriptions& request);

}  // namespace tavmir::process::main::runtime::actors::command::effects
