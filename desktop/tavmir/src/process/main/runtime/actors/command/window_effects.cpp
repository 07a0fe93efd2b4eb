/*
 * Starts the effects that the window and menu actors carry out, and the quit of the application.
 * The overloads that need the window actor get it through window_of, which has already reported
 * the command as not available when it returns null, so they just do nothing more. The quit is the
 * only request with state that outlives its command: the shared `exiting` flag, set before the
 * task starts and cleared by exit_once if the quit fails.
 */
#include "process/main/runtime/actors/command/window_effects.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/actors/command/project_effects.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Takes the handle by value, like the other tasks here, so that it does not point into the context
// while it waits.
tavmir_async::Task<void> request_teleprompter_window_open(window::WindowActorHandle window) {
  // The window actor drops the reply when the window could not be made (and logs why):
  // the wait then fails with "channel closed".
  (void)co_await window.open_teleprompter_window();
}

tavmir_async::Task<void> request_teleprompter_window_close(window::WindowActorHandle window) {
  co_await window.close_teleprompter_window();
}

tavmir_async::Task<void> request_open_devtools(window::WindowActorHandle window) {
  co_await window.open_devtools();
}

tavmir_async::Task<void> request_menu_show(menu::MenuActorHandle menu, std::uint32_t window_id) {
  co_await menu.show_menu(window_id);
}

tavmir_async::Task<void> request_settings_teleprompter_transparency_update(window::WindowActorHandle window,
                                                                           CommandActorHandle commands,
                                                                           std::optional<double> transparency) {
  // If this throws, the follow-up below is not sent and the stored setting keeps its earlier
  // value. An empty `transparency` goes to the window and to the store alike.
  co_await window.set_teleprompter_transparency(transparency);
  tavmir_store::GenericCommand stored =
      follow_up(tavmir_store::CommandKind::SettingsTeleprompterTransparencyUpdate{transparency});
  co_await commands.send(std::move(stored));
}

namespace {

// The quit; one that fails before it asks the windows to go lets a later quit start anew.
tavmir_async::Task<void> exit_once(std::shared_ptr<std::atomic<bool>> exiting, tavmir_async::Task<void> quit) {
  std::optional<tavmir::Error> failed;
  try {
    co_await std::move(quit);
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  // After a quit that succeeds the flag stays true, so a further exit request joins it and starts
  // nothing.
  if (!failed) co_return;
  // Cleared before the error goes on, so whoever sees the failure can already ask for a new quit.
  exiting->store(false);
  throw *failed;
}

// The window actor, or none after the effect "not available yet" has started.
const window::WindowActorHandle* window_of(const CommandActorContext& context, const GenericCommand& command) {
  if (!context.window) spawn_effect(not_available(std::string(wire_name(command.kind))));
  return context.window ? &*context.window : nullptr;
}

}  // namespace

void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestMenuShow&) {
  // The dispatch has checked the source window.
  if (context.menu) {
    spawn_effect(request_menu_show(*context.menu, *command.source_window));
  } else {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  }
}

void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestOpenDevtools&) {
  if (const auto* window = window_of(context, command)) spawn_effect(request_open_devtools(*window));
}

void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestTeleprompterWindowOpen&) {
  if (const auto* window = window_of(context, command)) spawn_effect(request_teleprompter_window_open(*window));
}

void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestTeleprompterWindowClose&) {
  if (const auto* window = window_of(context, command)) spawn_effect(request_teleprompter_window_close(*window));
}

void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestExit&) {
  // The window comes before the flag: if the flag were set first and the actor were missing, no
  // exit_once would run to clear it, and each later quit would be taken for a second one.
  if (const auto* window = window_of(context, command)) {
    // One quit at a time, as one close of a project: its closes, its box and its answer are
    // this one's too.
    if (context.exiting->exchange(true)) {
      tavmir_log::info(kLogTarget, "A quit is under way already: this one joins it");
      return;
    }
    // Collects copies of the handles the quit needs, because it runs on after this overload has
    // returned.
    ExitRecording recording{context.self, context.store, context.recording};
    recording.dialogs = context.dialogs;
    recording.exports = context.export_;
    spawn_effect(exit_once(context.exiting, request_exit_after_closing(std::move(recording), context.project, *window)));
  }
}

void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestSettingsTeleprompterTransparencyUpdate& request) {
  if (const auto* window = window_of(context, command)) {
    spawn_effect(
        request_settings_teleprompter_transparency_update(*window, context.self, request.teleprompter_transparency));
  }
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
