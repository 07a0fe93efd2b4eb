// The state of the application's other windows.

#include <optional>

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::windows {

void reduce(ReduceContext<Windows>& ctx) {
  if (ctx.tag() == "windows.teleprompter_window.update") {
    // A command without a window clears the stored window state.
    auto patch = ctx.builder();
    patch.set_teleprompter_window(ctx.payload<std::optional<WindowState>>("window"));
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::windows
