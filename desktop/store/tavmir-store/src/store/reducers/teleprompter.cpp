// The teleprompter's font size.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::teleprompter {

// The current size is not compared, so a command that repeats it still pushes a patch.
void reduce(ReduceContext<Teleprompter>& ctx) {
  if (const auto* update = ctx.command_as<CommandKind::TeleprompterFontSizeUpdate>()) {
    auto patch = ctx.builder();
    patch.set_font_size(update->font_size);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::teleprompter
