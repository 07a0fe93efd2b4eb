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

// Sends the notification, waiting for room in the command queue, and answers its new id.
// Throws tavmir_async::ChannelClosed once the command actor has gone.
tavmir_async::Task<std::string> create_notification(const command::CommandActorHandle& commands,
                                                    NewNotification notification);

}  // namespace tavmir::process::main::runtime::actors::notification
