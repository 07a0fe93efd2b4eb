#pragma once

// What the command actor owns for its whole life and its effect tasks take clones of.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/account/handle.hpp"
#include "process/main/runtime/actors/deep_link/actor.hpp"
#include "process/main/runtime/actors/menu/actor.hpp"
#include "process/main/runtime/actors/update/actor.hpp"
#include "process/main/runtime/actors/local_capture/handle.hpp"
#include "process/main/runtime/actors/recording/handle.hpp"
#include "process/main/runtime/actors/dialogs.hpp"
#include "process/main/runtime/actors/usage_event.hpp"
#include "process/main/runtime/actors/command/file_dialogs.hpp"
#include "process/main/runtime/actors/command/picked_attachments.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/export/actor.hpp"
#include "process/main/runtime/actors/media/actor.hpp"
#include "process/main/runtime/actors/recovery/actor.hpp"
#include "process/main/runtime/actors/playback/handle.hpp"
#include "process/main/runtime/actors/player/handle.hpp"
#include "process/main/runtime/actors/source_preview/handle.hpp"
#include "process/main/runtime/actors/project/handle.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::permission_actor {
class PermissionActorHandle;
}
namespace tavmir::process::main::runtime::actors::transcription_actor {
class TranscriptionActorHandle;
}

namespace tavmir::process::main::runtime::actors::command {

using actors::UsageEvent;

using AccountHandle = account::AccountActorHandle;

// What an effect fails with when the context lacks its actor: "The <actor> actor is not
// available yet".
inline std::string not_available_text(std::string_view actor) {
  return "The " + std::string(actor) + " actor is not available yet";
}

struct CommandActorContext {
  // The actor's own sender: its queue stays open while it lives, and effect tasks send
  // their follow-up commands through clones of it.
  CommandActorHandle self;
  tavmir_store::manager::StoreManager store;
  // Absent where no playback actor runs (tests); its register and unregister requests are
  // then refused as not available yet.
  std::optional<playback::PlaybackActorHandle> playback;
  // Usage analytics and crash reports are reached through these, so that the runtime plugs
  // in the clients and tests can watch them. Either may be empty.
  std::function<void(const UsageEvent&)> capture_usage;
  std::function<void(std::string_view message, const tavmir::Error&)> capture_error;
  // Absent where no project actor runs (tests); the project effects then fail as not
  // available yet.
  std::optional<project::ProjectActorHandle> project{};
  // Absent where no window actor runs: "request.exit" then fails as not available yet.
  std::optional<window::WindowActorHandle> window{};
  // The other actors, as the runtime starts them. Absent in tests that do not need them;
  // their requests then fail as not available yet. An opened project's preparation ends
  // with the media actor.
  std::optional<source_preview::SourcePreviewActorHandle> source_preview{};
  std::optional<recording::RecordingActorHandle> recording{};
  std::optional<export_::ExportActorHandle> export_{};
  // The permission actor (refresh) and the permission requests beside it.
  std::shared_ptr<const permission_actor::PermissionActorHandle> permission{};
  // The task actor; empty in most tests.
  std::shared_ptr<const task::TaskActorHandle> task{};
  std::optional<player::PlayerActorHandle> player{};
  std::optional<menu::MenuActorHandle> menu{};
  std::optional<recovery::RecoveryActorHandle> recovery{};
  std::optional<local_capture::LocalCaptureActorHandle> local_capture{};
  std::optional<media::MediaActorHandle> media{};
  std::shared_ptr<const transcription_actor::TranscriptionActorHandle> transcription{};
  std::optional<deep_link::DeepLinkActorHandle> deep_link{};
  std::optional<AccountHandle> account{};
  std::optional<update::UpdateActorHandle> update{};
  // Marked when the sign-in page is opened; the deep link actor takes the mark for one
  // account link. Absent: no sign-in is ever marked.
  std::shared_ptr<deep_link::PendingSignIn> sign_in{};
  // The native file and folder pickers; empty without a main context for dialogs (tests),
  // and the exports then fail as not available yet.
  std::shared_ptr<const dialog::FileDialogs> file_dialogs{};
  // The native message boxes; empty without a main context for dialogs (tests), and an
  // effect that must ask the user then stops without changing anything.
  std::shared_ptr<const dialog::Dialogs> dialogs{};
  // The feedback report's attachments picked in this run: the only paths a report sends.
  std::shared_ptr<PickedAttachments> picked_attachments = std::make_shared<PickedAttachments>();
  // Set while a quit ("request.exit") is under way: a quit meanwhile joins it rather than
  // closing the projects and asking again. Cleared only when a quit fails before its end.
  std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavmir::process::main::runtime::actors::command
