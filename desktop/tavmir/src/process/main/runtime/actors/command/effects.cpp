#include "process/main/runtime/actors/command/effects.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "process/main/runtime/actors/command/follow_up.hpp"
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

tavmir_store::GenericCommand follow_up(tavmir_store::CommandKind kind, std::optional<tavmir_store::Scope> scope,
                                       std::optional<std::uint32_t> interaction) {
  tavmir_store::GenericCommand command;
  command.kind = std::move(kind);
  command.scope = std::move(scope);
  command.interaction = interaction;
  return command;
}

double unix_seconds_now(const char* before_1970) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) throw tavmir::Error(before_1970);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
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
