// One take of a scene, addressed by a take or clip scope.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project::take {

void reduce(ReduceContext<Take>& ctx) {
  if (const auto* update = ctx.command_as<CommandKind::TakeNameUpdate>()) {
    auto patch = ctx.builder();
    patch.set_name(update->name);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::TakeEndedAtUpdate>()) {
    auto patch = ctx.builder();
    patch.set_ended_at(update->ended_at);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::project::take
