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
  auto job = [url = tavmir::api::sign_in_url()] { launcher::open_url(url); };
  co_await tavmir_async::spawn_blocking(std::move(job)).join();
  // The browser has the sign-in page: its account link is expected now.
  if (sign_in) sign_in->mark();
}

tavmir_async::Task<void> queue_account_request(account::AccountActorHandle actor, account::AccountRequest request) {
  co_await actor.send(std::move(request));
}

namespace {

void queue_on(const std::optional<account::AccountActorHandle>& actor, std::string_view tag,
              account::AccountRequest request) {
  if (actor) {
    spawn_effect(queue_account_request(*actor, std::move(request)));
  } else {
    spawn_effect(not_available(std::string(tag)));
  }
}

}  // namespace

bool start_account_effect(const CommandActorContext& context, std::string_view tag,
                          const tavmir_store::GenericCommand& command) {
  using tavmir_store::CommandKind;
  if (command.kind.get_if<CommandKind::RequestAccountOpenLoginUrl>() != nullptr) {
    spawn_effect(request_account_open_login_url(context.sign_in));
  } else if (const auto* authorize = command.kind.get_if<CommandKind::RequestAccountAuthorize>()) {
    queue_on(context.account, tag, account::AccountRequest{account::AccountRequest::Authorize{authorize->token}});
  } else if (command.kind.get_if<CommandKind::RequestAccountRefreshData>() != nullptr) {
    queue_on(context.account, tag, account::AccountRequest{account::AccountRequest::RefreshData{}});
  } else if (command.kind.get_if<CommandKind::RequestAccountLogout>() != nullptr) {
    queue_on(context.account, tag, account::AccountRequest{account::AccountRequest::Logout{}});
  } else {
    return false;
  }
  return true;
}

tavmir_async::Task<void> request_update(update::UpdateActorHandle actor, update::UpdateRequest request) {
  if (request == update::UpdateRequest::CheckForUpdates) {
    co_await actor.check_for_updates();
  } else {
    co_await actor.update();
  }
}

bool start_update_effect(const CommandActorContext& context, std::string_view tag) {
  update::UpdateRequest request;
  if (tag == "request.check_for_updates") {
    request = update::UpdateRequest::CheckForUpdates;
  } else if (tag == "request.update") {
    request = update::UpdateRequest::Update;
  } else {
    return false;
  }
  if (context.update) {
    spawn_effect(request_update(*context.update, request));
  } else {
    spawn_effect(not_available(std::string(tag)));
  }
  return true;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
