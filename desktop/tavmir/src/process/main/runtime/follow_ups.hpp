#pragma once

// Start-up follow-ups that run after the bring-up without holding it up.

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/module/actor.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime";

// Waits up to 3 s for an open project with a take, then asks for the take preview dialog
// on the first take found. A wait that times out is logged "Unable to preview first take: ";
// a closed command queue ends the task with "unable to send command".
tavmir_async::Task<void> preview_first_take(tavmir_store::manager::StoreManager store,
                                            actors::command::CommandActorHandle commands);

// Five seconds after start, asks the module actor to make the larger whisper model ready,
// waiting for room in its queue; a closed queue is logged "unable to preload whisper
// model: ". Nobody is told how the preparation went.
tavmir_async::Task<void> preload_whisper_model(actors::module::ModuleActorHandle module);

}  // namespace tavmir::process::main::runtime
