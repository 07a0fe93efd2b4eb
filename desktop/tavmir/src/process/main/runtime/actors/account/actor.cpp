/*
 * Runs the account actor as one coroutine that owns the session, the database and the handle of
 * the running feedback report, so no lock guards them. spawn() creates the queue, and run()
 * finishes start_up() before it takes a request, because saving needs the database opened there.
 * Sign-in, sign-out and the timed refreshes all go through refresh_account_data(), which publishes
 * the account record first and saves it second. A request that fails is logged and the loop goes
 * on, while a failure to open, load or first publish ends the actor.
 */
#include "process/main/runtime/actors/account/actor.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/client.hpp"
#include "process/main/runtime/actors/account/feedback.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_sqlite_manager/manager.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store_persistence/app_databases.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::account {

namespace {

using namespace std::chrono_literals;
using tavmir_store::Account;
using tavmir_store::AccountStatus;
using tavmir_store_persistence::account::AccountValues;

// The error being handled, with its causes, as a log line shows it (call inside a catch).
std::string current_error_text() { return tavmir::Error::from_current().alternate_form(); }

// Identity fields that are not given stay empty, so a record made from LoggedOut alone also clears
// the id, email and picture shown before.
Account account_record(AccountStatus status, std::optional<std::string> id = std::nullopt,
                       std::optional<std::string> email = std::nullopt,
                       std::optional<std::string> picture_url = std::nullopt) {
  Account account;
  account.status = std::move(status);
  account.account_id = std::move(id);
  account.email = std::move(email);
  account.picture_url = std::move(picture_url);
  return account;
}

// The refreshes after a sign-in, about 10 s, 30 s and 90 s later. Nothing cancels them:
// each sees whatever session the actor holds by then.
tavmir_async::Task<void> follow_up_refreshes(AccountActorHandle self,
                                             std::function<tavmir_async::Task<void>(tavmir_async::Duration)> sleep) {
  static constexpr std::chrono::seconds kWaits[] = {10s, 20s, 60s};
  for (const auto wait : kWaits) {
    co_await sleep(wait);
    // Goes through the queue instead of calling the actor, so a refresh never runs in the middle
    // of another request that is changing the session.
    AccountRequest refresh{AccountRequest::RefreshData{}};
    try {
      co_await self.send(std::move(refresh));
    } catch (const tavmir_async::ChannelClosed&) {
    }
  }
}

class AccountActor {
 public:
  AccountActor(tavmir_async::mpsc::Sender<AccountRequest> self, tavmir_async::mpsc::Receiver<AccountRequest> requests,
               command::CommandActorHandle commands, AccountActorOptions options)
      : self_(std::move(self)),
        requests_(std::move(requests)),
        commands_(std::move(commands)),
        options_(std::move(options)) {
    // Calling an empty std::function throws, so the default is filled in here, before authorize()
    // copies it into the follow-up task.
    if (!options_.sleep) options_.sleep = [](tavmir_async::Duration d) { return tavmir_async::sleep(d); };
  }

  // Ends with the start-up's failure; the request loop itself never fails.
  tavmir_async::Task<void> run() {
    co_await start_up();
    while (auto request = co_await requests_.recv()) {
      try {
        co_await dispatch(*this, std::move(*request));
      } catch (const std::exception& e) {
        // An abort is the end of this task, not a failed request. Swallowing it here would keep
        // the loop running after it was told to stop.
        if (tavmir_async::is_abort(e)) throw;
        tavmir_log::error(kLogTarget, "Failed to handle account actor request: {}", current_error_text());
      }
    }
  }

  // The requests, one member each (dispatch() calls them).
  tavmir_async::Task<void> authorize(std::string token) {
    tavmir_log::info(kLogTarget, "Authorizing with token...");
    // Starts without a session, since the login is what obtains one. If the login throws, session_
    // still holds the previous value.
    tavmir::api::ApiClient client(std::nullopt, options_.http);
    co_await client.login_with_token(std::move(token));
    // Kept in memory only until the refresh has stored it with the user.
    session_ = client.session();
    co_await refresh_account_data();
    // Reached only when the refresh did not throw. The task is detached and gets its own handle
    // and its own copy of the sleep function, so it needs nothing from the actor's memory.
    tavmir_async::spawn(follow_up_refreshes(AccountActorHandle(self_), options_.sleep)).detach();
  }

  tavmir_async::Task<void> logout() {
    if (!session_) {
      tavmir_log::warn(kLogTarget, "Requested logout but no session found");
      co_return;
    }
    // The service is told first. If that call throws, session_ is kept and the account stays
    // signed in, so the logout can be requested again.
    tavmir::api::ApiClient client(session_, options_.http);
    co_await client.logout();
    session_.reset();
    // With session_ now empty this takes the signed_out() branch: it publishes LoggedOut and
    // empties the saved values without asking the service.
    co_await refresh_account_data();
  }

  tavmir_async::Task<void> refresh_data() { return refresh_account_data(); }

  // One report at a time: the archive has one path, and a second send would truncate or
  // delete it while the first uploads it.
  void send_feedback(SendFeedback payload) {
    // feedback_ is the finishing task, not the send itself, so a report counts as in progress
    // until its final status has been dealt with.
    if (feedback_ && !feedback_->is_finished()) {
      tavmir_log::warn(kLogTarget, "Feedback reporting is already in progress, skipping");
      return;
    }
    // A copy of the session as it is now: a later sign-in or sign-out does not reach it.
    tavmir::api::ApiClient client(session_, options_.http);
    // The free function of feedback.hpp, not this member.
    auto send = tavmir_async::spawn(account::send_feedback(std::move(payload), std::move(client), commands_));
    // The finishing task takes over the handle of the send, and the actor keeps the outer handle.
    // Nothing is awaited here, so the request loop goes on while the report is sent.
    feedback_ = tavmir_async::spawn(finish_feedback(std::move(send), commands_));
  }

 private:
  tavmir_async::Task<void> start_up() {
    tavmir_log::info(kLogTarget, "Initializing account management...");
    const auto path = tavmir::util::directory::account_db_path();
    // Must come before anything that calls store(), which dereferences database_ without a check.
    database_ = co_await tavmir_sqlite_manager::SqliteManager::open(path, tavmir_store_persistence::account::migrations());
    tavmir_log::info(kLogTarget, "Loading stored account data...");
    AccountValues stored = co_await tavmir_store_persistence::account::load(*database_);
    if (!stored.account_session) {
      tavmir_log::info(kLogTarget, "No existing session found, account-dependent features not be available");
      co_return;
    }
    session_ = std::move(stored.account_session);
    // Shows the saved identity as Offline before the service is asked. If the service then fails
    // to answer, this record stays in the store and the session is kept for a later refresh.
    Account offline = account_record(AccountStatus::Offline, std::move(stored.account_id),
                                     std::move(stored.account_email), std::move(stored.account_picture_url));
    co_await publish(std::move(offline));
    try {
      co_await refresh_account_data();
    } catch (const std::exception& e) {
      // Other failures are only logged, because a start without a network must still reach the
      // request loop.
      if (tavmir_async::is_abort(e)) throw;
      tavmir_log::error(kLogTarget, "Failed to refresh account data: {}", current_error_text());
    }
  }

  tavmir_async::Task<void> refresh_account_data() {
    if (!session_) {
      co_await signed_out();
      co_return;
    }
    tavmir_log::info(kLogTarget, "Refreshing account data...");
    tavmir::api::ApiClient client(session_, options_.http);
    auto answer = co_await client.get_user_me();
    using Answer = decltype(answer);
    if (auto* ok = std::get_if<Answer::Ok>(&answer.value)) {
      auto& user = ok->value;
      tavmir_log::info(kLogTarget, "Refreshed account data for user: {}", user.id);
      // Copies the user's fields, because the same fields are moved into the saved values below.
      // Swapping the two steps without changing the moves would publish emptied strings.
      Account signed_in = account_record(AccountStatus::LoggedIn, user.id, user.email, user.picture_url);
      co_await publish(std::move(signed_in));
      AccountValues stored{session_, std::move(user.id), std::move(user.email), std::move(user.picture_url)};
      co_await store(std::move(stored));
    } else if (std::holds_alternative<Answer::Unauthorized>(answer.value)) {
      tavmir_log::info(kLogTarget, "Session is invalid, clearing it");
      // The session is dropped only when the service rejects it. It is cleared before
      // signed_out(), so a failure to publish or save cannot bring it back in memory.
      session_.reset();
      co_await signed_out();
    } else {
      const auto& failed = std::get<Answer::Failed>(answer.value);
      // Other failures leave session_, the published record and the saved values as they were. A
      // 503 with the message "busy" ends as "Failed to fetch user me: status_code=503,
      // message=busy".
      throw tavmir::Error(
          fmt::format("Failed to fetch user me: status_code={}, message={}", failed.status_code, failed.message));
    }
  }

  // The store shows no account and the database holds none.
  tavmir_async::Task<void> signed_out() {
    Account nobody = account_record(AccountStatus::LoggedOut);
    co_await publish(std::move(nobody));
    // Saved with no field set, which replaces the former session and identity. Both callers arrive
    // with session_ already empty, so memory and database agree.
    AccountValues nothing;
    co_await store(std::move(nothing));
  }

  tavmir_async::Task<void> publish(Account account) {
    auto command = tavmir_store::GenericCommandBuilder()
                       .kind(tavmir_store::CommandKind::AccountUpdate{std::move(account)})
                       .build();
    co_await commands_.send(std::move(command));
  }

  tavmir_async::Task<void> store(AccountValues values) {
    co_await tavmir_store_persistence::account::save(*database_, std::move(values));
  }

  // The actor's own sender, from which authorize() makes the handle for the follow-up refreshes.
  tavmir_async::mpsc::Sender<AccountRequest> self_;
  tavmir_async::mpsc::Receiver<AccountRequest> requests_;
  command::CommandActorHandle commands_;
  AccountActorOptions options_;
  // Empty until start_up() has opened it; the request loop does not begin before that.
  std::optional<tavmir_sqlite_manager::SqliteManager> database_;
  std::optional<std::string> session_;
  std::optional<tavmir_async::JoinHandle<void>> feedback_;
};

// The coroutine holds the shared pointer by value, which keeps the actor alive while run() is
// suspended, as spawn() gives up its own reference.
tavmir_async::Task<void> run_actor(std::shared_ptr<AccountActor> actor) {
  try {
    co_await actor->run();
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    tavmir_log::error(kLogTarget, "Account actor failed: {}", current_error_text());
  }
}

}  // namespace

AccountActorHandle spawn(command::CommandActorHandle commands, AccountActorOptions options) {
  auto [tx, rx] = tavmir_async::mpsc::channel<AccountRequest>(kQueueCapacity);
  // The sender is copied into the actor here and moved into the returned handle below, so both
  // feed the same queue.
  auto actor = std::make_shared<AccountActor>(tx, std::move(rx), std::move(commands), std::move(options));
  tavmir_async::spawn(run_actor(std::move(actor))).detach();
  return AccountActorHandle(std::move(tx));
}

}  // namespace tavmir::process::main::runtime::actors::account

void tavmir_serde::Debug<tavmir::process::main::runtime::actors::account::SendFeedback>::fmt(
    std::string& out, const tavmir::process::main::runtime::actors::account::SendFeedback& feedback) {
  // Paths are turned into strings first so that the list can be printed as a list of strings. The
  // fields are written by hand, so a new member of SendFeedback shows up only once it is added
  // here.
  std::vector<std::string> attachments;
  for (const auto& path : feedback.attachments) attachments.push_back(path.string());
  out += "SendFeedback { description: ";
  tavmir_serde::debug_append(out, feedback.description);
  out += ", attachments: ";
  tavmir_serde::debug_append(out, attachments);
  out += ", email: ";
  tavmir_serde::debug_append(out, feedback.email);
  out += ", kind: ";
  tavmir_serde::debug_append(out, feedback.kind);
  out += " }";
}
