#include "process/main/runtime/actors/command/later_requests.hpp"

#include <fmt/format.h>

#include <utility>

#include "process/main/runtime/actors/task/mod.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir::process::main::runtime::actors {

namespace {

std::string quote_text(std::string_view text) { return tavmir::utf8::debug_quoted(text); }

std::string quote_text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote_text(items[i]);
  return out + "]";
}

}  // namespace

namespace permission {

const char* name_of(RequestPermissionsTaskArgs kind) {
  switch (kind) {
    case RequestPermissionsTaskArgs::Screen:
      return "Screen";
    case RequestPermissionsTaskArgs::Camera:
      return "Camera";
    case RequestPermissionsTaskArgs::Microphone:
      return "Microphone";
    case RequestPermissionsTaskArgs::Accessibility:
      return "Accessibility";
  }
  return "?";
}

tavmir_async::Task<void> PermissionActorHandle::refresh() const { co_await requests_.send("Refresh"); }

tavmir_async::Task<void> request_permission(const PermissionActorHandle& handle, RequestPermissionsTaskArgs kind) {
  using tavmir::tasks::request_permissions::RequestPermissionsTask;
  if (!handle.tasks()) throw tavmir::Error(not_available_text("task"));
  auto request = co_await handle.tasks()->create_request<RequestPermissionsTask>(kind, tavmir_task::TaskPriority::Critical);
  co_await handle.tasks()->run<RequestPermissionsTask>(std::move(request));
}

}  // namespace permission

namespace player {

std::string describe(const PlayerRequest& request) {
  if (const auto* play = std::get_if<PlayerRequest::Play>(&request.value)) {
    return "Play { session_id: " + quote_text(play->session_id) + " }";
  }
  if (const auto* pause = std::get_if<PlayerRequest::Pause>(&request.value)) {
    return "Pause { session_id: " + quote_text(pause->session_id) + " }";
  }
  const auto& seek = std::get<PlayerRequest::Seek>(request.value);
  return fmt::format("Seek {{ session_id: {}, time: {} }}", quote_text(seek.session_id), seek.time);
}

tavmir_async::Task<void> send(const PlaceholderHandle& player, PlayerRequest request) {
  co_await player.send(describe(request));
}

}  // namespace player

namespace transcription {

std::string describe(const TranscriptionRequest& request) {
  using R = TranscriptionRequest;
  if (const auto* pending = std::get_if<R::TranscribePendingMedias>(&request.value)) {
    return "TranscribePendingMedias { project_id: " + quote_text(pending->project_id) + " }";
  }
  if (const auto* medias = std::get_if<R::TranscribeMedias>(&request.value)) {
    return "TranscribeMedias { project_id: " + quote_text(medias->project_id) + ", medias: " + quote_text_list(medias->medias) +
           " }";
  }
  if (std::holds_alternative<R::CancelAll>(request.value)) return "CancelAll";
  const auto& cancel = std::get<R::CancelTranscriptions>(request.value);
  return "CancelTranscriptions { project_id: " + quote_text(cancel.project_id) + ", medias: " + quote_text_list(cancel.medias) +
         " }";
}

tavmir_async::Task<void> send(const PlaceholderHandle& transcription, TranscriptionRequest request) {
  co_await transcription.send(describe(request));
}

}  // namespace transcription


}  // namespace tavmir::process::main::runtime::actors
