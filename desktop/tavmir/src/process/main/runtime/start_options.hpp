#pragma once

// What the `main` sub-command hands to the main runtime: the target already split into a
// project path or a deep link, and the options that say what to do with them at start.

#include <optional>
#include <string>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::process::main {

struct StartOptions {
  std::optional<std::string> template_;  // `template`: creates a missing project from it
  std::optional<std::string> project_path;
  std::optional<std::string> deep_link;
  std::optional<std::string> tool;  // "script", "record" or "edit"
  bool create_if_not_exist = false;
  bool recorder = false;
  bool preview_first_take = false;
};

namespace runtime {

// The start options as commands, in this order: "request.project.open" (only with a project
// path), "request.deep_link.open", "request.project.active_tool.update" (a tool other than
// "script", "record" or "edit", case included, is logged "Unknown tool: " and sends
// nothing). Each waits for room; a closed queue throws with the step's context.
tavmir_async::Task<void> send_start_options(StartOptions options, actors::command::CommandActorHandle commands);

}  // namespace runtime

}  // namespace tavmir::process::main
