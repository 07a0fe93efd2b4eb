// The player: its position, length and status.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::player {

void reduce(ReduceContext<Player>& ctx) {
  if (ctx.tag() == "player.update") {
    // The session id is left out: an update of the position never changes the session.
    auto patch = ctx.builder();
    patch.set_time(ctx.payload<double>("time"));
    patch.set_duration(ctx.payload<double>("duration"));
    patch.set_status(ctx.payload<PlayerStatus>("status"));
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::player
