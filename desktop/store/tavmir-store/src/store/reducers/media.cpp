// One media record of a project: its recording status, duration, transcription and where
// its files are.

#include "store/reducers/reducers.hpp"
#include "tavmir_store/media_times.hpp"

namespace tavmir_store::store::project::media {

void reduce(ReduceContext<Media>& ctx) {
  using K = CommandKind;
  if (const auto* update = ctx.command_as<K::MediaTranscriptionStatusUpdate>()) {
    auto patch = ctx.builder();
    patch.set_transcription_status(update->status);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<K::MediaStatusUpdate>()) {
    auto patch = ctx.builder();
    patch.set_status(update->status);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<K::MediaDurationUpdate>()) {
    // A duration that no file can have would put the media on the timeline at that length:
    // the media is an error instead, and its duration stays as it was.
    auto patch = ctx.builder();
    if (update->duration && !is_possible_media_time(*update->duration)) {
      patch.set_status(MediaStatus{MediaStatus::Error{
          impossible_media_time("duration of media " + ctx.state().id, *update->duration)}});
    } else {
      patch.set_duration(update->duration);
    }
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<K::MediaLocationUpdate>()) {
    // Both paths are replaced: a media without a cursor track loses the old one.
    auto patch = ctx.builder();
    patch.set_location(update->location);
    patch.set_cursor_tracking_location(update->cursor_tracking_location);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::project::media
