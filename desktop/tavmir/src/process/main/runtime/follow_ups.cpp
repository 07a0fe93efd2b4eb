#include "process/main/runtime/follow_ups.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "tavmir_async/async.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "util/wait.hpp"

namespace tavmir::process::main::runtime {

namespace {

struct FirstTake {
  std::string project_id;
  std::string scene_id;
  std::string take_id;
};

// The open project's first scene (in table order) that has a take, and its first take.
std::optional<FirstTake> first_take(const tavmir_store::store::Store& store) {
  const auto* screen = std::get_if<tavmir_store::ActiveScreen::Project>(&store.root.app.active_screen.value);
  if (screen == nullptr) return std::nullopt;
  auto project = store.root.projects.find(screen->id);
  if (project == store.root.projects.end()) return std::nullopt;
  for (const auto& [scene_id, scene] : project->second.scenes) {
    if (!scene.takes.empty()) return FirstTake{screen->id, scene_id, scene.takes.begin()->first};
  }
  return std::nullopt;
}

std::string full_report(const tavmir::Error& error) {
  std::string out(error.text());
  for (const auto& cause : error.causes()) out += ": " + cause;
  return out;
}

}  // namespace

tavmir_async::Task<void> preview_first_take(tavmir_store::manager::StoreManager store,
                                            actors::command::CommandActorHandle commands) {
  std::optional<FirstTake> found;
  try {
    tavmir::util::wait::Condition<FirstTake> condition = first_take;
    found = co_await tavmir::util::wait::wait_for_condition<FirstTake>(store, std::chrono::seconds(3), condition);
  } catch (const tavmir::Error& e) {
    tavmir_log::error(kLogTarget, "Unable to preview first take: {}", full_report(e));
    co_return;
  }
  tavmir_store::TakePreviewDialog dialog;
  dialog.scene_id = std::move(found->scene_id);
  dialog.take_id = std::move(found->take_id);
  tavmir_store::GenericCommand command;
  try {
    command = tavmir_store::GenericCommandBuilder()
                  .kind(tavmir_store::CommandKind::ProjectTakePreviewDialogOpen{std::move(dialog)})
                  .scope(tavmir_store::Scope::Project{tavmir_store::ProjectScope{std::move(found->project_id)}})
                  .build();
  } catch (const std::exception&) {
    throw tavmir::Error("unable to build take preview command");
  }
  try {
    co_await commands.send(std::move(command));
  } catch (const tavmir_async::ChannelClosed&) {
    throw tavmir::Error("unable to send command");
  }
}

tavmir_async::Task<void> preload_whisper_model(actors::module::ModuleActorHandle module) {
  co_await tavmir_async::sleep(std::chrono::seconds(5));
  try {
    co_await module.preload(actors::module::Module::WhisperModelGgmlSmallQ5);
  } catch (const tavmir_async::ChannelClosed&) {
    tavmir_log::error(kLogTarget, "unable to preload whisper model: {}", full_report(tavmir::Error::from_current()));
  }
}

}  // namespace tavmir::process::main::runtime
