/*
 * Turns each message of the IPC subscription into one command for the command actor, then asks the
 * window actor to activate the main window, one message strictly after another. The subscription
 * is obtained before the detached loop starts, so a failure to subscribe reaches the caller of
 * spawn. The loop outlives lag and ordinary failures; it ends when the channel closes or an abort
 * passes through it.
 */
#include "process/main/runtime/actors/external_command/actor.hpp"

#include <utility>
#include <variant>

#include "ipc/manager.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::external_command {

namespace {

tavmir_store::GenericCommand command_for(const tavmir::ipc::IpcExternalMessage& message) {
  tavmir_store::GenericCommandBuilder builder;
  if (const auto* open = std::get_if<tavmir::ipc::IpcExternalMessage::RequestOpenProject>(&message.value)) {
    builder.kind(tavmir_store::CommandKind::RequestProjectOpen{open->project_path, std::nullopt, false});
  } else {
    // Throws std::bad_variant_access if the message holds neither alternative; run logs that as a
    // failed forward and still activates the window.
    const auto& link = std::get<tavmir::ipc::IpcExternalMessage::RequestOpenDeepLink>(message.value);
    builder.kind(tavmir_store::CommandKind::RequestDeepLinkOpen{link.deep_link});
  }
  return builder.build();
}

std::string external_error_text(std::exception_ptr failed) { return tavmir::Error::from(failed).alternate_form(); }

}  // namespace

tavmir_async::Task<void> run(ExternalMessages messages, command::CommandActorHandle commands,
                             window::WindowActorHandle window) {
  for (;;) {
    std::shared_ptr<const tavmir::ipc::IpcExternalMessage> message;
    try {
      message = co_await messages.recv();
    } catch (const tavmir_async::Lagged& lagged) {
      // The missed messages are gone: no command is sent for them and this pass activates no
      // window.
      tavmir_log::warn(kLogTarget, "Lagged external command events: {}", lagged.missed());
      continue;
    } catch (const tavmir_async::ChannelClosed&) {
      co_return;
    }
    std::exception_ptr failed;
    try {
      tavmir_store::GenericCommand command = command_for(*message);
      co_await commands.send(std::move(command));
    } catch (const std::exception& e) {
      // An abort has to leave the coroutine; logged like other failures, it would let the loop go
      // on after its task was aborted.
      if (tavmir_async::is_abort(e)) throw;
      failed = std::current_exception();
    }
    if (failed) tavmir_log::error(kLogTarget, "unable to forward external command: {}", external_error_text(failed));
    // Cleared so that a failed forward is not logged again below as a failed activation.
    failed = nullptr;
    try {
      co_await window.activate_main_window();
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;
      failed = std::current_exception();
    }
    if (failed) tavmir_log::error(kLogTarget, "unable to activate main window: {}", external_error_text(failed));
  }
}

tavmir_async::Task<void> spawn(const tavmir::ipc::manager::IpcManagerHandle& ipc, command::CommandActorHandle commands,
                               window::WindowActorHandle window) {
  ExternalMessages messages = co_await ipc.subscribe_external();
  tavmir_async::spawn(run(std::move(messages), std::move(commands), std::move(window))).detach();
}

}  // namespace tavmir::process::main::runtime::actors::external_command
