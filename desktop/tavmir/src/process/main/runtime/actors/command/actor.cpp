/*
 * Takes commands from a queue and carries them out one at a time. handle first offers a command to
 * dispatch_effect; only one that is not consumed there goes on to the store, and after that to
 * dispatch_post_store_effect. Whoever waits for a command is answered once, before any post-store
 * effect starts. Stopping uses two tokens: one asks the loop to end, the other tells that it has
 * ended and the queue is closed.
 */
#include "process/main/runtime/actors/command/actor.hpp"

#include <exception>
#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_effects.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command {

namespace {

using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = effects::kLogTarget;

// The error's message and, when it has causes, a blank line, "Caused by:" and the causes.
std::string full_report(const tavmir::Error& error) {
  std::string out(error.text());
  auto causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) out += "\n    " + std::to_string(i) + ": " + causes[i];
  }
  return out;
}

// Rethrows the exception being handled to find its type, so it must be called from a catch
// handler; without an active exception the bare throw ends the process. Store errors have their
// own conversion.
tavmir::Error current_error() {
  try {
    throw;
  } catch (const tavmir_store::store::StoreError& e) {
    return e.into_error();
  } catch (...) {
    return tavmir::Error::from_current();
  }
}

void warn_if_slow(std::string_view tag, Clock::time_point started, bool post_store) {
  if (!tavmir_log::level_enabled(tavmir_log::Level::Warn)) return;
  if (auto warning = slow_step_warning(tag, Clock::now() - started, post_store)) {
    tavmir_log::warn(kLogTarget, "{}", *warning);
  }
}

}  // namespace

// An event declared for the command wins over the payload. A feedback status that is absent, or
// neither success nor failure, gives no event.
std::optional<std::string> usage_event_of(const GenericCommand& command) {
  // The usage events of command.tvs (`@usage`), then those that depend on the payload.
  if (const std::string_view usage = tavmir_store::effect_of(command.kind).usage; !usage.empty()) {
    return std::string(usage);
  }
  if (const auto* status = command.kind.get_if<CommandKind::FeedbackReportingStatusUpdate>()) {
    if (!status->status) return std::nullopt;
    using Status = tavmir_store::FeedbackReportingStatus;
    if (std::holds_alternative<Status::Success>(status->status->value)) return "feedback.send.succeeded";
    if (std::holds_alternative<Status::Failure>(status->status->value)) return "feedback.send.failed";
  }
  return std::nullopt;
}

std::optional<std::string> slow_step_warning(std::string_view wire_name, std::chrono::nanoseconds elapsed,
                                             bool post_store) {
  // Exactly 10 ms is not yet slow. The count is cut to whole milliseconds, so 12.9 ms is shown as
  // 12ms and 10.5 ms as 10ms.
  if (elapsed <= std::chrono::milliseconds(10)) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return std::string(post_store ? "Effect handler (post-store) for command '" : "Effect handler for command '") +
         std::string(wire_name) + "' took " + std::to_string(ms) + "ms to complete";
}

CommandActor::CommandActor(CommandActorContext context, CommandReceiver receiver, StopPair stop)
    : context_(std::move(context)), receiver_(std::move(receiver)), stop_(std::move(stop)) {}

tavmir_async::Task<void> CommandActor::run() {
  for (;;) {
    using tavmir_async::branch;
    // The shutdown token is looked at between commands only: a command already in handle is
    // finished first.
    auto next = co_await tavmir_async::select(branch<"command">(receiver_.recv_op()),
                                              branch<"shutdown">(stop_.shutdown_token.cancelled_op()));
    if (next.is<"shutdown">()) break;
    auto& command = next.get<"command">();
    // A closed queue leaves by the same way as a shutdown, so the stopped token is cancelled in
    // both cases.
    if (!command) {
      tavmir_log::error(kLogTarget, "External command channel closed");
      break;
    }
    co_await handle(std::move(*command));
  }
  // Whatever is still queued is dropped unhandled. The queue is closed before the stop is
  // signalled, so that a sender that saw the stop never finds it open.
  { auto dropped = std::move(receiver_); }
  context_.self.drop_waiting();
  stop_.stopped_token.cancel();
}

tavmir_async::Task<void> CommandActor::handle(GenericCommand command) {
  const std::string_view tag = wire_name(command.kind);
  // Captured before the command is tried, so commands that are then refused or fail count as well.
  if (auto event = usage_event_of(command); event && context_.capture_usage) {
    context_.capture_usage(UsageEvent{std::move(*event), {}});
  }

  bool consumed = false;
  auto started = Clock::now();
  std::optional<tavmir::Error> refused;
  try {
    consumed = dispatch_effect(context_, command);
  } catch (...) {
    // A refused command reaches neither the store nor the post-store step.
    refused = current_error();
  }
  if (refused) {
    report(*refused);
    context_.self.answer(command, refused);
    co_return;
  }
  warn_if_slow(tag, started, false);
  // Consumed means that the effect was all there was to do; the store does not see the command.
  if (consumed) {
    context_.self.answer(command, std::nullopt);
    co_return;
  }

  std::optional<tavmir::Error> failed;
  try {
    // The command is not moved away, because the answer and the post-store step below still need
    // it.
    co_await context_.store.apply_command(command);
  } catch (...) {
    failed = current_error();
  }
  // Whoever waits for the command learns whether the store took it, to tell the user.
  context_.self.answer(command, failed);
  if (failed) {
    report(*failed);
    co_return;
  }

  started = Clock::now();
  try {
    dispatch_post_store_effect(context_, command);
  } catch (...) {
    // The answer has already been given, so a failure here is only logged and captured; the
    // store's change stays.
    report(current_error());
    co_return;
  }
  warn_if_slow(tag, started, true);
}

void CommandActor::report(const tavmir::Error& error) const {
  tavmir_log::error(kLogTarget, "Failed to handle command: {}", full_report(error));
  if (context_.capture_error) context_.capture_error("error while handling command", error);
}

StopPair spawn(CommandActorContext context, CommandReceiver receiver) {
  StopPair stop;
  // The actor keeps one copy of the pair and the caller gets the other, to ask for the stop and to
  // learn when it is done.
  auto actor = std::make_shared<CommandActor>(std::move(context), std::move(receiver), stop);
  // The actor is passed as a parameter, not captured: parameters are kept in the coroutine's
  // frame, while the lambda and its captures are gone once this statement ends.
  tavmir_async::spawn([](std::shared_ptr<CommandActor> self) -> tavmir_async::Task<void> {
    co_await self->run();
  }(std::move(actor))).detach();
  return stop;
}

}  // namespace tavmir::process::main::runtime::actors::command
