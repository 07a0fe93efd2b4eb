#include "process/main/runtime/actors/command/project_effects.hpp"

#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

tavmir_async::Task<void> request_project_create(project::ProjectActorHandle actor,
                                                std::optional<std::string> template_) {
  // The preparation of the opened project follows here once its actors exist.
  co_await actor.create_project(std::move(template_));
}

tavmir_async::Task<void> request_project_open(project::ProjectActorHandle actor, std::string project_path,
                                              bool create_if_not_exist, std::optional<std::string> template_) {
  std::optional<std::optional<std::string>> create_from_template;
  if (create_if_not_exist) create_from_template.emplace(std::move(template_));
  std::filesystem::path path(std::move(project_path));
  co_await actor.open_project(std::move(path), std::move(create_from_template));
}

tavmir_async::Task<void> request_project_close(project::ProjectActorHandle actor, std::string project_id) {
  std::optional<tavmir::Error> failed;
  try {
    co_await actor.close(std::move(project_id));
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  if (failed) tavmir_log::error(kLogTarget, "Failed to close project: {:?}", *failed);
}

bool start_project_effect(const CommandActorContext& context, std::string_view tag,
                          const tavmir_store::GenericCommand& command) {
  using tavmir_store::CommandKind;
  const auto* create = command.kind.get_if<CommandKind::RequestProjectCreate>();
  const auto* open = command.kind.get_if<CommandKind::RequestProjectOpen>();
  const bool close = tag == "request.project.close";
  if (create == nullptr && open == nullptr && !close) return false;
  if (!context.project) {
    spawn_effect(not_available(std::string(tag)));
  } else if (create != nullptr) {
    spawn_effect(request_project_create(*context.project, create->template_));
  } else if (open != nullptr) {
    spawn_effect(request_project_open(*context.project, open->project_path, open->create_if_not_exist, open->template_));
  } else {
    spawn_effect(request_project_close(*context.project, *command_project_id(command)));
  }
  return true;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
