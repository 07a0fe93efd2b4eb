// The player: its position, length and status.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::player {

void reduce(ReduceContext<Player>& ctx) {
  if (const auto* update = ctx.command_as<CommandKind::PlayerUpdate>()) {
    // The session id is left out: an update of the position never changes the session.
    auto patch = ctx.builder();
    patch.set_time(update->time);
    patch.set_duration(update->duration);
    patch.set_status(update->status);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::player
