// The state of the application's other windows.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::windows {

void reduce(ReduceContext<Windows>& ctx) {
  if (const auto* update = ctx.command_as<CommandKind::WindowsTeleprompterWindowUpdate>()) {
    // A command without a window clears the stored window state.
    auto patch = ctx.builder();
    patch.set_teleprompter_window(update->window);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::windows
