#pragma once

// The project's editing commands: scenes and their order, takes on timelines, timeline
// edits (cut, delete, split, move, trim, untrim), layouts and screen zooms, and transcript
// text. The project reducer hands every command here first.

#include "store/reducers/context.hpp"

namespace tavmir_store::store::project::editing {

void reduce_editing(ReduceContext<Project>& ctx);

}  // namespace tavmir_store::store::project::editing
