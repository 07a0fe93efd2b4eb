#include "process/main/runtime/actors/placeholders.hpp"

#include <utility>

#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::main::runtime::actors {

namespace {

void refuse(const std::string& actor, const PlaceholderRequest& request) {
  tavmir_log::error(kPlaceholderLogTarget, "Failed to handle {} request '{}': {}", actor, request.name,
                    not_available_text(actor));
}

tavmir_async::Task<void> run_placeholder(std::string actor, tavmir_async::mpsc::Receiver<PlaceholderRequest> requests) {
  while (auto request = co_await requests.recv()) refuse(actor, *request);
}

tavmir_async::Task<void> run_stopping_placeholder(std::string actor,
                                                  tavmir_async::mpsc::Receiver<PlaceholderRequest> requests,
                                                  PlaceholderStopPair stop) {
  for (;;) {
    auto next = co_await tavmir_async::select(stop.shutdown_token.cancelled_op(), requests.recv_op());
    if (next.index() == 0) break;
    auto& request = std::get<1>(next);
    if (!request) break;
    refuse(actor, *request);
  }
  { auto closed = std::move(requests); }
  stop.stopped_token.cancel();
}

}  // namespace

tavmir_async::Task<void> PlaceholderHandle::send(std::string request) const {
  // The sender copy keeps the queue reachable for as long as the wait lasts.
  auto sender = sender_;
  PlaceholderRequest named{std::move(request)};
  co_await sender.send(std::move(named));
}

std::string not_available_text(std::string_view actor) {
  return "The " + std::string(actor) + " actor is not available yet";
}

PlaceholderHandle spawn_placeholder(std::string actor, std::size_t capacity) {
  auto [tx, rx] = tavmir_async::mpsc::channel<PlaceholderRequest>(capacity);
  tavmir_async::spawn(run_placeholder(actor, std::move(rx))).detach();
  return PlaceholderHandle(std::move(actor), std::move(tx));
}

StoppingPlaceholderHandle spawn_stopping_placeholder(std::string actor, std::size_t capacity) {
  auto [tx, rx] = tavmir_async::mpsc::channel<PlaceholderRequest>(capacity);
  PlaceholderStopPair stop;
  tavmir_async::spawn(run_stopping_placeholder(actor, std::move(rx), stop)).detach();
  return StoppingPlaceholderHandle{PlaceholderHandle(std::move(actor), std::move(tx)), std::move(stop)};
}


}  // namespace tavmir::process::main::runtime::actors
