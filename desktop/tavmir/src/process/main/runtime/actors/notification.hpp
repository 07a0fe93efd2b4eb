#pragma once

// Notifications that actors show: the id and the creation time are given here, and the
// notification reaches the store through the command actor ("notification.create").

#include <optional>
#include <string>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/app.hpp"

namespace tavmir::process::main::runtime::actors::notification {

struct NewNotification {
  std::string title;
  std::optional<std::string> description;
  tavmir_store::NotificationKind kind = tavmir_store::NotificationKind::Info;
  std::optional<double> progress;
  std::optional<bool> foreground;
  std::optional<bool> closeable;
  std::vector<tavmir_store::NotificationAction> actions;
};

// What an update changes; an absent member leaves the field as it is. `description` and
// `progress` hold an empty value to clear the field.
struct NotificationChanges {
  std::optional<std::string> title;
  std::optional<std::optional<std::string>> description;
  std::optional<tavmir_store::NotificationKind> kind;
  std::optional<std::optional<double>> progress;
  std::optional<bool> foreground;
  std::optional<bool> closeable;
  std::optional<bool> closed;
  std::optional<std::vector<tavmir_store::NotificationAction>> actions;
};

// The store's update record of `changes`: both clear flags are always present.
tavmir_store::NotificationUpdate notification_update(NotificationChanges changes);

// Sends "notification.update" for the notification `id`, waiting for room in the command
// queue (not for the store). Throws tavmir_async::ChannelClosed once the command actor has gone.
tavmir_async::Task<void> update_notification(const command::CommandActorHandle& commands, std::string id,
                                             NotificationChanges changes);

// Sends the notification, waiting for room in the command queue, and answers its new id.
// Throws tavmir_async::ChannelClosed once the command actor has gone.
tavmir_async::Task<std::string> create_notification(const command::CommandActorHandle& commands,
                                                    NewNotification notification);

// Tells the user in a notification of the foreground that the user can close. One that
// cannot be sent (the command actor gone, as the program quits) is not thrown: `unsent` is
// logged as an error under `log_target`.
tavmir_async::Task<void> tell_user(const command::CommandActorHandle& commands, std::string title,
                                   std::string description, tavmir_store::NotificationKind kind,
                                   std::string log_target, std::string unsent);

}  // namespace tavmir::process::main::runtime::actors::notification
