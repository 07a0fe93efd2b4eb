// One project loading session: its status while the project loads.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project_loading_session {

void reduce(ReduceContext<ProjectLoadingSession>& ctx) {
  if (const auto* update = ctx.command_as<CommandKind::ProjectLoadingSessionStatusUpdate>()) {
    auto patch = ctx.builder();
    patch.set_status(update->status);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::project_loading_session
