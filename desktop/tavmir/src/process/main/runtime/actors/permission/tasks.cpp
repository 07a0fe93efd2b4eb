#include "process/main/runtime/actors/permission/actor.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "tasks/kinds.hpp"

namespace tavmir::process::main::runtime::actors::permission_actor {

PermissionTasks task_requests(const task::TaskActorHandle& tasks) {
  auto shared = std::make_shared<const task::TaskActorHandle>(tasks);
  PermissionTasks out;
  out.check = [shared]() -> tavmir_async::Task<CheckPermissionsTaskResult> {
    using tavmir::tasks::check_permissions::CheckPermissionsTask;
    auto request = co_await shared->create_request<CheckPermissionsTask>(
        tavmir::tasks::check_permissions::CheckPermissionsTaskArgs{}, tavmir_task::TaskPriority::Critical);
    auto result = co_await shared->run<CheckPermissionsTask>(std::move(request));
    co_return *result;
  };
  out.request = [shared](RequestPermissionsTaskArgs kind) -> tavmir_async::Task<RequestPermissionsTaskResult> {
    using tavmir::tasks::request_permissions::RequestPermissionsTask;
    auto request = co_await shared->create_request<RequestPermissionsTask>(RequestPermissionsTaskArgs(kind),
                                                                          tavmir_task::TaskPriority::Critical);
    auto result = co_await shared->run<RequestPermissionsTask>(std::move(request));
    co_return *result;
  };
  return out;
}

PermissionActorHandle spawn(const task::TaskActorHandle& tasks, command::CommandActorHandle commands) {
  return spawn(task_requests(tasks), std::move(commands));
}

}  // namespace tavmir::process::main::runtime::actors::permission_actor
