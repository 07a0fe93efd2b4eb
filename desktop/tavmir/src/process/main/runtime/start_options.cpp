/*
 * Turns the start options into commands on the command actor's queue, sent one after another so
 * that the project request comes before the deep link and the tool. One helper builds each command
 * and rewords a closed queue; that error leaves the coroutine, so the remaining steps are not
 * sent. `recorder` and `preview_first_take` are not read here.
 */
#include "process/main/runtime/start_options.hpp"

#include <utility>

#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime {

namespace {

constexpr const char* kTarget = "tavmir::process::main::runtime";

// An unmatched name such as "Record" gives nullopt rather than a throw, so the caller can log it
// and still finish normally.
std::optional<tavmir_store::ActiveProjectTool> tool_named(const std::string& name) {
  if (name == "script") return tavmir_store::ActiveProjectTool::Script;
  if (name == "record") return tavmir_store::ActiveProjectTool::Record;
  if (name == "edit") return tavmir_store::ActiveProjectTool::Edit;
  return std::nullopt;
}

// Waits for room; a closed queue becomes `context` over "channel closed".
tavmir_async::Task<void> send_or(const actors::command::CommandActorHandle& commands, tavmir_store::CommandKind kind,
                                 const char* context) {
  auto command = tavmir_store::GenericCommandBuilder().kind(std::move(kind)).build();
  try {
    co_await commands.send(std::move(command));
  } catch (const tavmir_async::ChannelClosed&) {
    // Thrown inside the handler, where current_exception() still holds the closed-queue error that
    // becomes the cause. Exceptions of other types pass through without the context.
    throw tavmir::Error::context_over(std::current_exception(), context);
  }
}

}  // namespace

// Both parameters are taken by value: they live in the coroutine frame and stay valid across each
// suspension.
tavmir_async::Task<void> send_start_options(StartOptions options, actors::command::CommandActorHandle commands) {
  // Without a project path, `template` and `create_if_not_exist` have nothing to act on.
  if (options.project_path) {
    tavmir_store::CommandKind open =
        tavmir_store::CommandKind::RequestProjectOpen{*options.project_path, options.template_,
                                                      options.create_if_not_exist};
    co_await send_or(commands, std::move(open), "unable to open project with specified path and template");
  }
  if (options.deep_link) {
    tavmir_store::CommandKind open = tavmir_store::CommandKind::RequestDeepLinkOpen{*options.deep_link};
    co_await send_or(commands, std::move(open), "unable to open deep link");
  }
  if (options.tool) {
    tavmir_log::debug(kTarget, "Selecting active tool: {}", *options.tool);
    if (auto tool = tool_named(*options.tool)) {
      tavmir_store::CommandKind select = tavmir_store::CommandKind::RequestProjectActiveToolUpdate{*tool};
      co_await send_or(commands, std::move(select), "unable to select active tool with specified tool");
    } else {
      tavmir_log::error(kTarget, "Unknown tool: {}", *options.tool);
    }
  }
}

}  // namespace tavmir::process::main::runtime
