// The teleprompter's font size.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::teleprompter {

void reduce(ReduceContext<Teleprompter>& ctx) {
  if (ctx.tag() == "teleprompter.font_size.update") {
    auto patch = ctx.builder();
    patch.set_font_size(ctx.payload<double>("font_size"));
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::teleprompter
