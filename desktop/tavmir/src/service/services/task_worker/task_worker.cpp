#include "service/services/task_worker/task_worker.hpp"

#include <optional>
#include <string>
#include <variant>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::service::services::task_worker {
namespace {

constexpr std::string_view kWorkerTarget = "tavmir::service::services::task_worker";

using tavmir_async::Task;
using tavmir_task::TaskOutcome;
using tavmir_task::TaskRequestId;
using ResultItem = std::pair<TaskRequestId, TaskOutcome>;

struct WorkerState {
  tavmir_async::mpsc::Sender<ResultItem> results;
  tavmir_async::mpsc::Sender<UpdateItem> updates;
  std::optional<std::pair<tavmir_async::CancellationToken, TaskRequestId>> current;
};

using SharedWorkerState = std::shared_ptr<tavmir_async::Mutex<WorkerState>>;

Task<void> watch_body(tavmir_async::JoinHandle<TaskOutcome> body, TaskRequestId id,
                      tavmir_async::mpsc::Sender<ResultItem> results, SharedWorkerState state) {
  std::optional<TaskOutcome> outcome;
  std::optional<std::string> panic;
  try {
    outcome.emplace(co_await body.join());
  } catch (const tavmir_async::JoinError& e) {
    panic = e.is_panic() ? e.panic_message() : std::string(e.what());
  } catch (const std::exception& e) {
    panic = e.what();
  }
  if (panic) {
    tavmir_log::error(kWorkerTarget, "Task '{}' panicked: {}", id, *panic);
    outcome.emplace(tavmir_task::err_outcome(tavmir_task::TaskError::Crashed{}));
  }
  bool sent = true;
  try {
    co_await results.send(ResultItem{id, std::move(*outcome)});
  } catch (const tavmir_async::ChannelClosed&) {
    sent = false;
  }
  if (!sent) tavmir_log::error(kWorkerTarget, "Failed to send task result: channel closed");
  auto guard = co_await state->lock();
  guard->current.reset();
}

Task<void> start_request(tavmir_task::TaskRequest request, const SharedWorkerState& state) {
  tavmir_log::info(kWorkerTarget, "Received task request: {}", tavmir_task::display(request));
  const tavmir_task::TaskKindEntry* entry = tavmir_task::find_task_kind(request.kind);
  if (entry == nullptr) throw Error("Failed to find task for kind: " + request.kind);
  tavmir_async::CancellationToken token;
  TaskRequestId id = request.id;
  std::optional<tavmir_async::mpsc::Sender<ResultItem>> results;
  std::optional<tavmir_async::mpsc::Sender<UpdateItem>> updates;
  {
    auto guard = co_await state->lock();
    guard->current.emplace(token, id);
    results.emplace(guard->results);
    updates.emplace(guard->updates);
  }
  auto context = std::make_shared<TaskWorkerContext>(token, std::move(*updates), id);
  auto shared = std::make_shared<const tavmir_task::TaskRequest>(std::move(request));
  auto body = tavmir_async::spawn(entry->start(std::move(context), std::move(shared)));
  tavmir_async::spawn(watch_body(std::move(body), id, std::move(*results), state)).detach();
}

Task<void> cancel_request(TaskRequestId id, const SharedWorkerState& state) {
  auto guard = co_await state->lock();
  if (guard->current && guard->current->second == id) {
    guard->current->first.cancel();
  } else {
    tavmir_log::warn(kWorkerTarget, "Received task cancellation for unknown request ID: {}", id);
  }
}

}  // namespace

Task<void> TaskWorkerContext::send_update(tavmir_task::TaskUpdatePtr update) {
  co_await updates_.send(UpdateItem{id_, std::move(update)});
}

Task<void> run(HandOver hand_over) {
  types::ServiceSender sender(hand_over.client);
  auto [results_tx, results_rx] = tavmir_async::mpsc::channel<ResultItem>(kResultCapacity);
  auto [updates_tx, updates_rx] = tavmir_async::mpsc::channel<UpdateItem>(kUpdateCapacity);
  auto state = std::make_shared<tavmir_async::Mutex<WorkerState>>(
      WorkerState{std::move(results_tx), std::move(updates_tx), std::nullopt});
  while (true) {
    using tavmir_async::branch;
    auto event = co_await tavmir_async::select(branch<"cancel">(hand_over.token.cancelled_op()),
                                               branch<"result">(results_rx.recv_op()),
                                               branch<"update">(updates_rx.recv_op()),
                                               branch<"message">(hand_over.incoming.recv_op()));
    using Event = decltype(event);
    switch (event.index()) {
      case Event::index_of<"cancel">:
        tavmir_log::debug(kWorkerTarget, "Task worker service received shutdown request, terminating");
        co_return;
      case Event::index_of<"result">: {
        std::optional<ResultItem> item = std::move(event.get<"result">());
        if (!item) {
          tavmir_log::debug(kWorkerTarget, "Task worker service received result channel close, terminating");
          co_return;
        }
        // Updates a body sent before it ended go first: after its result nobody takes them.
        while (std::optional<UpdateItem> queued = updates_rx.try_recv()) {
          tavmir_task::TaskWorkerServiceMessage update =
              tavmir_task::TaskWorkerServiceMessage::TaskUpdate{queued->first, std::move(queued->second)};
          co_await sender.send_task_worker(std::move(update));
        }
        tavmir_task::TaskWorkerServiceMessage message =
            tavmir_task::TaskWorkerServiceMessage::TaskResult{item->first, std::move(item->second)};
        co_await sender.send_task_worker(std::move(message));
        break;
      }
      case Event::index_of<"update">: {
        std::optional<UpdateItem> item = std::move(event.get<"update">());
        if (!item) {
          tavmir_log::debug(kWorkerTarget, "Task worker service received update channel close, terminating");
          co_return;
        }
        tavmir_task::TaskWorkerServiceMessage message =
            tavmir_task::TaskWorkerServiceMessage::TaskUpdate{item->first, std::move(item->second)};
        co_await sender.send_task_worker(std::move(message));
        break;
      }
      default: {
        std::optional<tavmir_task::TaskWorkerMainMessage> message = std::move(event.get<"message">());
        if (!message) {
          tavmir_log::debug(kWorkerTarget, "Task worker service received main channel close, terminating");
          co_return;
        }
        if (auto* request = std::get_if<tavmir_task::TaskWorkerMainMessage::TaskRequest>(&message->value)) {
          co_await start_request(std::move(request->value), state);
        } else {
          co_await cancel_request(std::get<tavmir_task::TaskWorkerMainMessage::CancelTask>(message->value).value,
                                  state);
        }
        break;
      }
    }
  }
}

}  // namespace tavmir::service::services::task_worker
