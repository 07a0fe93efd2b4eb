#include "process/main/runtime/actors/command/effects.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/command/deletion_effects.hpp"
#include "process/main/runtime/actors/command/say_so.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

tavmir_async::Task<void> run_effect(tavmir_async::Task<void> body) {
  try {
    co_await std::move(body);
  } catch (const tavmir::Error& e) {
    tavmir_log::error(kLogTarget, "Failed to dispatch command: {}", e.short_form());
  } catch (const std::exception& e) {
    tavmir_log::error(kLogTarget, "Failed to dispatch command: {}", e.what());
  }
}

void spawn_effect(tavmir_async::Task<void> body) { tavmir_async::spawn(run_effect(std::move(body))).detach(); }

namespace {

// The step, asked for as its refusal names the takes it would take away, until it goes, is
// declined or is refused otherwise. The box is shown with no lock held: the step may
// change meanwhile, and is checked again against the takes the user let go. A refusal
// after the box (a take begun meanwhile) is told: the step is not put off to the take's
// end, when it might no longer be the one the user was asked about.
tavmir_async::Task<void> step_asking(std::shared_ptr<const dialog::Dialogs> dialogs, CommandActorHandle commands,
                                     std::string project_id, tavmir_store::manager::StoreManager store, bool undo) {
  std::vector<std::string> may_go;
  bool asked = false;
  for (;;) {
    std::optional<std::vector<std::string>> refused;
    std::optional<tavmir::Error> failed;
    try {
      auto stepping = undo ? store.undo(project_id, may_go) : store.redo(project_id, may_go);
      co_await std::move(stepping);
    } catch (const tavmir_store::manager::TakesWouldGo& e) {
      refused = e.takes();
    } catch (...) {
      if (!asked) throw;
      failed = tavmir::Error::from_current();
    }
    if (failed) {
      std::string title = undo ? "Nothing was undone" : "Nothing was redone";
      tavmir::Error told = *failed;
      co_await tell_refused(commands, std::move(title), std::move(told));
      throw *failed;
    }
    if (!refused) co_return;
    const bool ok = co_await scene_recordings_may_go(dialogs);
    if (!ok) co_return;
    asked = true;
    may_go = std::move(*refused);
  }
}

}  // namespace

tavmir_async::Task<void> request_undo(std::shared_ptr<const dialog::Dialogs> dialogs, CommandActorHandle commands,
                                      std::string project_id, tavmir_store::manager::StoreManager store) {
  return step_asking(std::move(dialogs), std::move(commands), std::move(project_id), std::move(store), true);
}

tavmir_async::Task<void> request_redo(std::shared_ptr<const dialog::Dialogs> dialogs, CommandActorHandle commands,
                                      std::string project_id, tavmir_store::manager::StoreManager store) {
  return step_asking(std::move(dialogs), std::move(commands), std::move(project_id), std::move(store), false);
}

tavmir_async::Task<void> sources_update(CommandActorHandle commands) {
  tavmir_store::GenericCommand refresh = follow_up(tavmir_store::CommandKind::RequestSourcesRefreshAutoBindings{});
  co_await commands.send(std::move(refresh));
}

tavmir_async::Task<void> not_available(std::string tag) {
  throw tavmir::Error("The effect of '" + tag + "' is not available yet");
  co_return;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
