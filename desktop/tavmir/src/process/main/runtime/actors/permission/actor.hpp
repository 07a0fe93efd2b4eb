#pragma once

// The permission actor: keeps the store's `Permissions` record current. It checks at start,
// on every tick of its timer (10 s) and once per refresh request, and sends
// "app.permissions.update" when the answer differs from the last one. The front end's
// permission requests run beside it through the same handle, outside its queue.
//
// Checks and requests are task requests ("check_permissions", "request_permissions"); the
// actor reaches them through `PermissionTasks`, so that it does not depend on how they run.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tasks/payloads.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::process::main::runtime::actors::task {
class TaskActorHandle;
}

namespace tavmir::process::main::runtime::actors::permission_actor {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::permission";
inline constexpr std::size_t kRequestQueueCapacity = 8;
inline constexpr std::chrono::milliseconds kCheckPeriod{10000};

using tavmir::tasks::check_permissions::CheckPermissionsTaskResult;
using tavmir::tasks::request_permissions::RequestPermissionsTaskArgs;
using tavmir::tasks::request_permissions::RequestPermissionsTaskResult;

// How a check and a request run; a failure is thrown.
struct PermissionTasks {
  std::function<tavmir_async::Task<CheckPermissionsTaskResult>()> check;
  std::function<tavmir_async::Task<RequestPermissionsTaskResult>(RequestPermissionsTaskArgs)> request;
};

// One refresh: a request carries no data.
struct Refresh {};

class PermissionActorHandle {
 public:
  PermissionActorHandle(std::shared_ptr<const PermissionTasks> tasks, tavmir_async::mpsc::Sender<Refresh> sender)
      : tasks_(std::move(tasks)), sender_(std::move(sender)) {}

  // Queues one check, waiting for room; throws tavmir::Error "channel closed" once the
  // actor has ended.
  tavmir_async::Task<void> refresh() const;
  // Runs the request for `kind` and waits for its end; the answer is not looked at (the next
  // check tells the store). Works also after the actor has ended.
  tavmir_async::Task<void> request_permission(RequestPermissionsTaskArgs kind) const;

 private:
  std::shared_ptr<const PermissionTasks> tasks_;
  tavmir_async::mpsc::Sender<Refresh> sender_;
};

// Starts the actor as a task of the current runtime; its first check runs there.
PermissionActorHandle spawn(PermissionTasks tasks, command::CommandActorHandle commands,
                            std::chrono::milliseconds period = kCheckPeriod);

// Checks and requests as task requests through the task actor (tasks.cpp): "check_permissions"
// and "request_permissions", both `Critical`, never looked up in or stored into the cache.
PermissionTasks task_requests(const task::TaskActorHandle& tasks);
// The runtime's start: the actor over the task actor.
PermissionActorHandle spawn(const task::TaskActorHandle& tasks, command::CommandActorHandle commands);

// The record the actor sends for a check's answer.
tavmir_store::Permissions permissions_of(const CheckPermissionsTaskResult& result);

}  // namespace tavmir::process::main::runtime::actors::permission_actor
