#pragma once

// The "task_worker" service: runs each arriving request's body (found in the kind table by
// its kind) as a task of its own, sends the body's updates and, once, its outcome, and
// cancels a running body's token on request. An unknown kind ends the service with "Failed to
// find task for kind: <kind>". A body that ends by a fatal stop or an exception that is not
// an error value is logged as "Task '<id>' panicked: <text>" and answered `Crashed`.

#include <memory>
#include <utility>

#include "service/types.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_task/kind.hpp"

namespace tavmir::service::services::task_worker {

using HandOver = types::HandOver<tavmir_task::TaskWorkerArgs, tavmir_task::TaskWorkerMainMessage>;

inline constexpr std::size_t kResultCapacity = 1;
inline constexpr std::size_t kUpdateCapacity = 16;

using UpdateItem = std::pair<tavmir_task::TaskRequestId, tavmir_task::TaskUpdatePtr>;

// The context a body gets: its request's token, and its way to send updates.
class TaskWorkerContext final : public tavmir_task::TaskContext {
 public:
  TaskWorkerContext(tavmir_async::CancellationToken token, tavmir_async::mpsc::Sender<UpdateItem> updates,
                    tavmir_task::TaskRequestId id)
      : token_(std::move(token)), updates_(std::move(updates)), id_(id) {}
  tavmir_async::CancellationToken cancellation_token() const override { return token_; }
  // Waits while 16 updates are queued; throws ChannelClosed once the service's loop has ended.
  tavmir_async::Task<void> send_update(tavmir_task::TaskUpdatePtr update) override;
  bool in_task_worker() const override { return true; }
  tavmir_task::TaskRequestId request_id() const { return id_; }

 private:
  tavmir_async::CancellationToken token_;
  tavmir_async::mpsc::Sender<UpdateItem> updates_;
  tavmir_task::TaskRequestId id_;
};

tavmir_async::Task<void> run(HandOver hand_over);

}  // namespace tavmir::service::services::task_worker
