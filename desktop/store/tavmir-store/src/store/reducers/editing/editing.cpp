// The entry of the editing arms: the first group that knows the command answers it.

#include "store/reducers/editing/editing.hpp"

#include "store/reducers/editing/support.hpp"

namespace tavmir_store::store::project::editing {

void reduce_editing(ReduceContext<Project>& ctx) {
  reduce_scenes(ctx) || reduce_takes(ctx) || reduce_timeline(ctx) || reduce_layouts(ctx) || reduce_transcript(ctx);
}

}  // namespace tavmir_store::store::project::editing
