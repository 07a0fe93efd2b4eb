/*
 * Turns an actor's notification into a store record and queues it as a command. The caller gets
 * the id as soon as the command is queued, which does not yet mean that the store has taken the
 * record.
 */
#include "process/main/runtime/actors/app/notification.hpp"

#include <chrono>
#include <utility>

#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store/environment.hpp"

namespace tavmir::process::main::runtime::actors::notification {

tavmir_async::Task<std::string> create_notification(const command::CommandActorHandle& commands,
                                                    NewNotification notification) {
  tavmir_store::Notification record;
  record.id = tavmir_store::store::UuidV4Generator().new_id();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Seconds since the clock's epoch with their fraction: 1500 ms after it gives 1.5.
  record.created_at = std::chrono::duration<double>(since_epoch).count();
  record.title = std::move(notification.title);
  record.description = std::move(notification.description);
  record.kind = notification.kind;
  record.progress = notification.progress;
  record.foreground = notification.foreground;
  record.closeable = notification.closeable;
  record.actions = std::move(notification.actions);
  // Copied before the record is moved into the command; the caller needs the id afterwards.
  std::string id = record.id;
  auto create = tavmir_store::GenericCommandBuilder()
                    .kind(tavmir_store::CommandKind::NotificationCreate{std::move(record)})
                    .build();
  co_await commands.send(std::move(create));
  co_return id;
}

}  // namespace tavmir::process::main::runtime::actors::notification
