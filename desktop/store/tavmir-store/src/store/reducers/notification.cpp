// One notification, addressed by a notification scope: its updates and its closing.

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::app::notification {

// Turns an update into one patch that sets the fields it carries and leaves the others as they
// were, and a close into a patch that only marks the notification closed; other commands push
// nothing.
void reduce(ReduceContext<Notification>& ctx) {
  if (const auto* command = ctx.command_as<CommandKind::NotificationUpdate>()) {
    const NotificationUpdate& update = command->update;
    auto patch = ctx.builder();
    if (update.title) patch.set_title(*update.title);
    // A given value wins over its clear flag.
    if (update.description) {
      patch.set_description(update.description);
    } else if (update.clear_description.value_or(false)) {
      patch.set_description(std::nullopt);
    }
    if (update.kind) patch.set_kind(*update.kind);
    if (update.progress) {
      patch.set_progress(update.progress);
    } else if (update.clear_progress.value_or(false)) {
      patch.set_progress(std::nullopt);
    }
    // Foreground and closeable have no clear flag, so an update can set them but cannot make them
    // unset again.
    if (update.foreground) patch.set_foreground(update.foreground);
    if (update.closeable) patch.set_closeable(update.closeable);
    if (update.closed) patch.set_closed(*update.closed);
    if (update.actions) patch.set_actions(*update.actions);
    // Pushed even if the update carried no field at all, in which case nothing was set on the
    // patch.
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::NotificationClose>() != nullptr) {
    auto patch = ctx.builder();
    patch.set_closed(true);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::app::notification
