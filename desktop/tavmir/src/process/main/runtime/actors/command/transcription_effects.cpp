#include "process/main/runtime/actors/command/transcription_effects.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using tavmir_store::CommandKind;
using transcription_actor::TranscriptionRequest;

tavmir_async::Task<void> request_transcription(
    std::shared_ptr<const transcription_actor::TranscriptionActorHandle> transcription, TranscriptionRequest request) {
  co_await transcription->send(std::move(request));
}

namespace {

std::optional<TranscriptionRequest> transcription_request(const tavmir_store::GenericCommand& command) {
  using R = TranscriptionRequest;
  if (command.kind.get_if<CommandKind::RequestProjectTranscribePendingMedias>()) {
    return R{R::TranscribePendingMedias{*command_project_id(command)}};
  }
  if (const auto* medias = command.kind.get_if<CommandKind::RequestProjectTranscribeMedias>()) {
    // The list goes as it came, duplicates included: the actor skips what it queued already.
    return R{R::TranscribeMedias{*command_project_id(command), medias->medias}};
  }
  if (command.kind.get_if<CommandKind::RequestCancelAllTranscriptions>()) return R{R::CancelAllTranscriptions{}};
  if (const auto* cancel = command.kind.get_if<CommandKind::RequestCancelTranscriptions>()) {
    return R{R::CancelTranscriptions{*command_project_id(command), cancel->medias}};
  }
  return std::nullopt;
}

}  // namespace

bool start_transcription_effect(const CommandActorContext& context, std::string_view tag,
                                const tavmir_store::GenericCommand& command) {
  auto request = transcription_request(command);
  if (!request) return false;
  if (!context.transcription) {
    spawn_effect(not_available(std::string(tag)));
  } else {
    spawn_effect(request_transcription(context.transcription, std::move(*request)));
  }
  return true;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
