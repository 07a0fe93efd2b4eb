#pragma once

// Binding a project source to a region drawn with the screen picker.

#include <filesystem>
#include <string>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Hides the main window, runs the picker in region mode (`picker`, the running executable
// when empty), and binds the project source to the screen source of the region. Every
// outcome of the picker is logged here and ends well; only the window lock and the command
// queue fail the effect. The main window is shown again on every path.
tavmir_async::Task<void> request_project_source_select_region_with_screen_picker(
    std::string project_id, std::string project_source_id, window::WindowActorHandle window,
    tavmir_store::manager::StoreManager store, CommandActorHandle commands, std::filesystem::path picker = {});

// Starts the region selection for its request (scope checked by the dispatch).
void start_screen_picker_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestProjectSourceSelectRegionWithScreenPicker&);

}  // namespace tavmir::process::main::runtime::actors::command::effects
