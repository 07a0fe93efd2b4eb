#include "process/main/runtime/actors/command/account_effects.hpp"

#include <string>
#include <utility>

#include "api/urls.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/launcher.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

tavmir_async::Task<void> request_account_open_login_url() {
  auto job = [url = tavmir::api::sign_in_url()] { launcher::open_url(url); };
  co_await tavmir_async::spawn_blocking(std::move(job)).join();
}

tavmir_async::Task<void> queue_request(PlaceholderHandle actor, std::string request) {
  co_await actor.send(std::move(request));
}

tavmir_async::Task<void> queue_account_request(account::AccountActorHandle actor, account::AccountRequest request) {
  co_await actor.send(std::move(request));
}

namespace {

void queue_on(const std::optional<PlaceholderHandle>& actor, std::string_view tag, std::string request) {
  if (actor) {
    spawn_effect(queue_request(*actor, std::move(request)));
  } else {
    spawn_effect(not_available(std::string(tag)));
  }
}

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
    spawn_effect(request_account_open_login_url());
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

bool start_update_effect(const CommandActorContext& context, std::string_view tag) {
  if (tag == "request.check_for_updates") {
    queue_on(context.update, tag, "check_for_updates");
  } else if (tag == "request.update") {
    queue_on(context.update, tag, "update");
  } else {
    return false;
  }
  return true;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
