#pragma once

// Requests handed to the account and update actors, and the sign-in page in the browser.
// The sign-in token goes to the account actor inside its request, never into a log line.

#include <memory>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Opens the accounts service's sign-in page in the default browser, then marks the
// sign-in as pending (when `sign_in` is given).
tavmir_async::Task<void> request_account_open_login_url(std::shared_ptr<deep_link::PendingSignIn> sign_in);
// Queues `request` on the update actor and ends without waiting for its outcome.
tavmir_async::Task<void> request_update(update::UpdateActorHandle actor, update::UpdateRequest request);
// Queues `request` on the account actor and ends without waiting for its outcome.
tavmir_async::Task<void> queue_account_request(account::AccountActorHandle actor, account::AccountRequest request);

// The account requests: each is queued on the account actor (not available yet without
// one), and the sign-in page opened.
void start_account_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestAccountOpenLoginUrl&);
void start_account_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestAccountAuthorize& request);
void start_account_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestAccountRefreshData&);
void start_account_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestAccountLogout&);

// After the store step: "request.check_for_updates" and "request.update" to the update actor.
void start_update_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestCheckForUpdates&);
void start_update_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestUpdate&);

}  // namespace tavmir::process::main::runtime::actors::command::effects
