/*
 * Compares the running version with the published stable one and shows a notification when that is
 * newer. A single loop takes requests from a queue, so a check and an opening of the update page
 * do not overlap. The first check is posted by a separate coroutine after a delay, through the
 * same queue as the handle's requests. A failed request is logged and the loop continues.
 */
#include "process/main/runtime/actors/update/actor.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/notification.hpp"
#include "process/main/runtime/actors/update/version.hpp"
#include "tavmir_update_actor_model/release.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_http/client.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::update {

namespace {

std::string update_error_text(std::exception_ptr failed) { return tavmir::Error::from(failed).alternate_form(); }

// Takes the config by reference, which holds because the awaiting loop keeps it in its own frame.
tavmir_async::Task<VersionInfo> fetch_version_info(const UpdateConfig& config) {
  tavmir_http::Options options;
  options.connect_timeout = config.connect_timeout;
  options.stall_timeout = config.request_timeout;
  tavmir_http::Client client(std::move(options));
  tavmir_http::Request request;
  request.url = config.website() + "/current-release";
  // The status is not looked at: any body that decodes is the answer.
  const tavmir_http::BodyLimits limits{kMaxReleaseBytes, kMaxReleaseBytes, false};
  tavmir_http::Response response;
  try {
    // This limit covers the whole exchange, whatever the client's connect and stall limits allow.
    response = co_await tavmir_async::timeout(config.request_timeout, client.send(std::move(request), limits));
  } catch (const tavmir_async::Elapsed&) {
    // Whole seconds, rounded down: the default reads "within 30 seconds", and a limit of 1500 ms
    // would read 1.
    throw tavmir::Error::format("The release information did not arrive within {} seconds",
                                std::chrono::duration_cast<std::chrono::seconds>(config.request_timeout).count());
  }
  try {
    co_return tavmir_serde::json_reader::from_str<VersionInfo>(response.body);
  } catch (const std::exception&) {
    // Keeps the decoder's error as the cause under a message that says which step failed.
    throw tavmir::Error::context_over(std::current_exception(), "Failed to decode the release information");
  }
}

tavmir_async::Task<void> notify_update(const command::CommandActorHandle& commands) {
  tavmir_store::NotificationAction action;
  action.label = "Update";
  // The action carries the command with it, so the page is not opened until the user chooses it;
  // the request then has to come back to this actor as `Update`.
  action.command = tavmir_serde::Box<tavmir_store::GenericCommand>(
      tavmir_store::GenericCommandBuilder().kind(tavmir_store::CommandKind::RequestUpdate{}).build());
  action.delete_ = true;
  notification::NewNotification shown;
  shown.title = "Update Available";
  shown.description = "Update to get access to the latest features and improvements.";
  shown.kind = tavmir_store::NotificationKind::Info;
  shown.foreground = true;
  shown.closeable = true;
  shown.actions.push_back(std::move(action));
  co_await notification::create_notification(commands, std::move(shown));
}

tavmir_async::Task<void> check(const UpdateConfig& config, const command::CommandActorHandle& commands) {
  VersionInfo info = co_await fetch_version_info(config);
  // The fetched strings are outside input of any length up to the body limit, so they go through
  // `cut` for this line.
  tavmir_log::info(kLogTarget, "Fetched version info: alpha: {}, beta: {}, stable: {}", tavmir::utf8::cut(info.alpha),
                   tavmir::utf8::cut(info.beta), tavmir::utf8::cut(info.stable));
  // The current version comes first, the remote one second; swapped, older releases would be
  // announced. The alpha and beta versions are logged and otherwise unused.
  if (is_newer_version(config.app_version, info.stable)) {
    tavmir_log::info(kLogTarget, "Update available. Current: {}, Remote: {}", config.app_version, info.stable);
    co_await notify_update(commands);
  } else {
    tavmir_log::info(kLogTarget, "Current version is up to date. Current: {}, Remote: {}", config.app_version,
                     info.stable);
  }
}

tavmir_async::Task<void> open_update_page(const UpdateConfig& config) {
  // The address is built here, on the actor's side, and just the opening runs in the job. Both
  // values are captured by copy, so the job does not refer to `config` from another thread.
  auto job = [open = config.open_url, url = update_page_url(config)] { open(url); };
  // Waiting for the job keeps a slow browser start from blocking the runtime's threads, though the
  // next request still waits for it.
  co_await tavmir_async::spawn_blocking(std::move(job)).join();
}

// The loop holds no sender of its own queue, so it ends by itself once the handles and the
// start-up check have dropped theirs and the queue is empty.
tavmir_async::Task<void> run_updates(tavmir_async::mpsc::Receiver<UpdateRequest> requests,
                                     command::CommandActorHandle commands, UpdateConfig config) {
  for (;;) {
    std::optional<UpdateRequest> request = co_await requests.recv();
    if (!request) co_return;
    std::exception_ptr failed;
    try {
      if (*request == UpdateRequest::CheckForUpdates) {
        co_await check(config, commands);
      } else {
        co_await open_update_page(config);
      }
    } catch (const std::exception& e) {
      // An abort must leave the loop; logging it like other errors would keep the actor running.
      if (tavmir_async::is_abort(e)) throw;
      failed = std::current_exception();
    }
    if (failed) tavmir_log::error(kLogTarget, "Failed to handle update request: {}", update_error_text(failed));
  }
}

// Holds its own sender during the delay, so the actor stays up at least until this check is
// posted, even if the handles are dropped earlier.
tavmir_async::Task<void> schedule_initial_check(tavmir_async::mpsc::Sender<UpdateRequest> sender,
                                                std::chrono::milliseconds delay) {
  co_await tavmir_async::sleep(delay);
  std::exception_ptr failed;
  try {
    co_await sender.send(UpdateRequest::CheckForUpdates);
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    failed = std::current_exception();
  }
  if (failed) tavmir_log::error(kLogTarget, "Failed to schedule initial update check: {}", update_error_text(failed));
}

}  // namespace

std::string update_page_url(const UpdateConfig& config) {
  return config.website() + "/update?from=" + config.app_version;
}

tavmir_async::Task<void> UpdateActorHandle::check_for_updates() const {
  // The copy lives in this coroutine's frame, so a wait for room does not rely on the handle's
  // member.
  auto sender = sender_;
  co_await sender.send(UpdateRequest::CheckForUpdates);
}

tavmir_async::Task<void> UpdateActorHandle::update() const {
  auto sender = sender_;
  co_await sender.send(UpdateRequest::Update);
}

UpdateActorHandle spawn(command::CommandActorHandle commands, UpdateConfig config) {
  auto [sender, receiver] = tavmir_async::mpsc::channel<UpdateRequest>(kQueueCapacity);
  // Read before `config` is moved into the loop on the next line.
  const auto delay = config.initial_delay;
  tavmir_async::spawn(run_updates(std::move(receiver), std::move(commands), std::move(config))).detach();
  // The sender is copied here because the handle takes the original below.
  tavmir_async::spawn(schedule_initial_check(sender, delay)).detach();
  return UpdateActorHandle(std::move(sender));
}

}  // namespace tavmir::process::main::runtime::actors::update
