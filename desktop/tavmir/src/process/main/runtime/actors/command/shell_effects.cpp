/*
 * Starts the desktop and deep-link requests as effects of their own, so the code that hands over a
 * command does not wait for them. Each start_shell_effect overload copies what it needs out of the
 * request, builds a task and gives it to spawn_effect. Three of the tasks run a launcher call on
 * the blocking pool and wait for it to end; the fourth queues a link on the deep-link actor.
 */
#include "process/main/runtime/actors/command/shell_effects.hpp"

#include <filesystem>
#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/launcher.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

tavmir_async::Task<void> request_open_url(std::string url) {
  // The launcher waits for xdg-open, which may take a while to hand over: keep it off the
  // runtime's threads.
  // (The job is a named value: a lambda made inside a co_await expression is destroyed
  // twice by this compiler.)
  auto job = [url = std::move(url)] { launcher::open_url(url); };
  co_await tavmir_async::spawn_blocking(std::move(job)).join();
}

tavmir_async::Task<void> request_open_folder(std::string path) {
  // The job owns the converted path, because the launcher reads it on another thread.
  auto job = [path = std::filesystem::path(std::move(path))] { launcher::open_folder(path); };
  co_await tavmir_async::spawn_blocking(std::move(job)).join();
}

tavmir_async::Task<void> request_open_file_in_folder(std::string path) {
  auto job = [path = std::filesystem::path(std::move(path))] { launcher::open_file_in_folder(path); };
  co_await tavmir_async::spawn_blocking(std::move(job)).join();
}

tavmir_async::Task<void> request_deep_link_open(deep_link::DeepLinkActorHandle deep_link, std::string url) {
  co_await deep_link.send(std::move(url));
}

// The task takes its text by value, so it does not depend on how long the command behind `request`
// lives.
void start_shell_effect(const CommandActorContext&, const GenericCommand&, const CommandKind::RequestOpenUrl& request) {
  spawn_effect(request_open_url(request.url));
}

void start_shell_effect(const CommandActorContext&, const GenericCommand&,
                        const CommandKind::RequestOpenFolder& request) {
  spawn_effect(request_open_folder(request.path));
}

void start_shell_effect(const CommandActorContext&, const GenericCommand&,
                        const CommandKind::RequestOpenFileInFolder& request) {
  spawn_effect(request_open_file_in_folder(request.path));
}

void start_shell_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestDeepLinkOpen& request) {
  // The other three requests need nothing from the context; this one needs an actor that may be
  // absent, and the effect then reports the command's dotted name.
  if (context.deep_link) {
    spawn_effect(request_deep_link_open(*context.deep_link, request.url));
  } else {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  }
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
