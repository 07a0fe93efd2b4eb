/*
 * Starts the work behind account and update commands as separate tasks, so that the command actor
 * does not wait for it. The overloads are chosen by the command's payload type and build the
 * matching request. queue_on and start_update then hand it to the actor in the context, or report
 * the command as not available when the context has none. Opening the sign-in page needs neither
 * actor.
 */
#include "process/main/runtime/actors/command/account_effects.hpp"

#include <string>
#include <utility>

#include "api/urls.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/launcher.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

tavmir_async::Task<void> request_account_open_login_url(std::shared_ptr<deep_link::PendingSignIn> sign_in) {
  // Opening the browser may block, so it runs as a blocking job. The mark below is reached only
  // when the join returns normally.
  auto job = [url = tavmir::api::sign_in_url()] { launcher::open_url(url); };
  co_await tavmir_async::spawn_blocking(std::move(job)).join();
  // The browser has the sign-in page: its account link is expected now.
  if (sign_in) sign_in->mark();
}

tavmir_async::Task<void> queue_account_request(account::AccountActorHandle actor, account::AccountRequest request) {
  co_await actor.send(std::move(request));
}

namespace {

// The task may outlive the command, which belongs to the caller. It therefore gets its own handle
// and request, and in the other branch its own string with the wire name.
void queue_on(const CommandActorContext& context, const GenericCommand& command, account::AccountRequest request) {
  if (context.account) {
    spawn_effect(queue_account_request(*context.account, std::move(request)));
  } else {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  }
}

void start_update(const CommandActorContext& context, const GenericCommand& command, update::UpdateRequest request) {
  if (context.update) {
    spawn_effect(request_update(*context.update, request));
  } else {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  }
}

}  // namespace

void start_account_effect(const CommandActorContext& context, const GenericCommand&,
                          const CommandKind::RequestAccountOpenLoginUrl&) {
  // sign_in may be null: the page still opens, and nothing is marked.
  spawn_effect(request_account_open_login_url(context.sign_in));
}

void start_account_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestAccountAuthorize& request) {
  // The command is const here, so the token is copied into the request and the command keeps its
  // own.
  queue_on(context, command, account::AccountRequest{account::AccountRequest::Authorize{request.token}});
}

void start_account_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestAccountRefreshData&) {
  queue_on(context, command, account::AccountRequest{account::AccountRequest::RefreshData{}});
}

void start_account_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestAccountLogout&) {
  queue_on(context, command, account::AccountRequest{account::AccountRequest::Logout{}});
}

// Every value other than CheckForUpdates starts an update, so a new kind of request needs its own
// branch here. The actor handle is taken by value because the task runs on after the caller
// returns.
tavmir_async::Task<void> request_update(update::UpdateActorHandle actor, update::UpdateRequest request) {
  if (request == update::UpdateRequest::CheckForUpdates) {
    co_await actor.check_for_updates();
  } else {
    co_await actor.update();
  }
}

void start_update_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestCheckForUpdates&) {
  start_update(context, command, update::UpdateRequest::CheckForUpdates);
}

void start_update_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestUpdate&) {
  start_update(context, command, update::UpdateRequest::Update);
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
