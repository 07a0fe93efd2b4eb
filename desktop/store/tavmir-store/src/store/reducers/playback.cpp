// A project's playback state, as the playback service reports it.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::project::playback {

void reduce(ReduceContext<Playback>& ctx) {
  // Whatever part of the project the command addresses, the playback takes the report.
  if (const auto* update = ctx.command_as<CommandKind::PlaybackUpdate>()) {
    auto patch = ctx.builder();
    patch.set_time(update->time);
    patch.set_duration(update->duration);
    patch.set_status(update->status);
    patch.set_video_metadata(update->video_metadata);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::project::playback
