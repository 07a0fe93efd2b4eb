#pragma once

// Requests handed to the account and update actors, and the sign-in page in the browser.
// The sign-in token goes to the account actor inside its request, never into a log line.

#include <memory>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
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

// Starts the pre-store effect of an account request; false for any other tag.
bool start_account_effect(const CommandActorContext& context, std::string_view tag,
                          const tavmir_store::GenericCommand& command);
// Starts the post-store effect of "request.check_for_updates" and "request.update"; false
// for any other tag.
bool start_update_effect(const CommandActorContext& context, std::string_view tag);

}  // namespace tavmir::process::main::runtime::actors::command::effects
