#include "process/main/runtime/actors/notification.hpp"

#include <chrono>
#include <utility>

#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store/environment.hpp"

namespace tavmir::process::main::runtime::actors::notification {

tavmir_async::Task<std::string> create_notification(const command::CommandActorHandle& commands,
                                                    NewNotification notification) {
  tavmir_store::Notification record;
  record.id = tavmir_store::store::UuidV4Generator().new_id();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  record.created_at = std::chrono::duration<double>(since_epoch).count();
  record.title = std::move(notification.title);
  record.description = std::move(notification.description);
  record.kind = notification.kind;
  record.progress = notification.progress;
  record.foreground = notification.foreground;
  record.closeable = notification.closeable;
  record.actions = std::move(notification.actions);
  std::string id = record.id;
  tavmir_store::NotificationScope scope;
  scope.notification_id = id;
  auto create = tavmir_store::GenericCommandBuilder()
                    .kind(tavmir_store::CommandKind::NotificationCreate{std::move(record)})
                    .scope(tavmir_store::Scope::Notification{std::move(scope)})
                    .build();
  co_await commands.send(std::move(create));
  co_return id;
}

tavmir_store::NotificationUpdate notification_update(NotificationChanges changes) {
  tavmir_store::NotificationUpdate update;
  update.title = std::move(changes.title);
  update.clear_description = changes.description && !*changes.description;
  if (changes.description && *changes.description) update.description = std::move(**changes.description);
  update.kind = changes.kind;
  update.clear_progress = changes.progress && !*changes.progress;
  if (changes.progress && *changes.progress) update.progress = **changes.progress;
  update.foreground = changes.foreground;
  update.closeable = changes.closeable;
  update.closed = changes.closed;
  update.actions = std::move(changes.actions);
  return update;
}

tavmir_async::Task<void> update_notification(const command::CommandActorHandle& commands, std::string id,
                                             NotificationChanges changes) {
  tavmir_store::NotificationScope scope;
  scope.notification_id = std::move(id);
  auto update = tavmir_store::GenericCommandBuilder()
                    .kind(tavmir_store::CommandKind::NotificationUpdate{notification_update(std::move(changes))})
                    .scope(tavmir_store::Scope::Notification{std::move(scope)})
                    .build();
  co_await commands.send(std::move(update));
}

tavmir_async::Task<void> tell_user(const command::CommandActorHandle& commands, std::string title,
                                   std::string description, tavmir_store::NotificationKind kind,
                                   std::string log_target, std::string unsent) {
  NewNotification shown;
  shown.title = std::move(title);
  shown.description = std::move(description);
  shown.kind = kind;
  shown.foreground = true;
  shown.closeable = true;
  bool sent = true;
  try {
    co_await create_notification(commands, std::move(shown));
  } catch (...) {
    sent = false;
  }
  if (!sent) tavmir_log::error(log_target, "{}", unsent);
}

}  // namespace tavmir::process::main::runtime::actors::notification
