#include "process/main/runtime/actors/command/effects.hpp"

#include <chrono>
#include <exception>
#include <utility>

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

tavmir_async::Task<void> request_undo(std::string project_id, tavmir_store::manager::StoreManager store) {
  co_await store.undo(std::move(project_id));
}

tavmir_async::Task<void> request_redo(std::string project_id, tavmir_store::manager::StoreManager store) {
  co_await store.redo(std::move(project_id));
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
