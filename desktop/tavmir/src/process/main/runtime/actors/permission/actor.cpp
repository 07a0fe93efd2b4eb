#include "process/main/runtime/actors/permission/actor.hpp"

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::permission_actor {

namespace {

bool same_answer(const CheckPermissionsTaskResult& a, const CheckPermissionsTaskResult& b) {
  return a.camera == b.camera && a.microphone == b.microphone && a.screen == b.screen &&
         a.accessibility == b.accessibility;
}

struct PermissionActor {
  std::shared_ptr<const PermissionTasks> tasks;
  command::CommandActorHandle commands;
  std::optional<CheckPermissionsTaskResult> last_result;

  tavmir_async::Task<void> check_permissions() {
    CheckPermissionsTaskResult result = co_await tasks->check();
    if (last_result && same_answer(*last_result, result)) co_return;
    last_result = result;
    tavmir_store::Permissions permissions = permissions_of(result);
    tavmir_log::info(kLogTarget, "Permissions changed: {}", tavmir_serde::debug_string(permissions));
    auto command = tavmir_store::GenericCommandBuilder()
                       .kind(tavmir_store::CommandKind::AppPermissionsUpdate{std::move(permissions)})
                       .build();
    co_await commands.send(std::move(command));
  }

  tavmir_async::Task<void> run(tavmir_async::mpsc::Receiver<Refresh> requests, std::chrono::milliseconds period) {
    try {
      co_await check_permissions();
      tavmir_async::Interval timer(period);
      for (;;) {
        // Neither source goes first: select starts at a random branch.
        using tavmir_async::branch;
        auto next =
            co_await tavmir_async::select(branch<"refresh">(requests.recv_op()), branch<"tick">(timer.tick_op()));
        if (const auto* refresh = next.get_if<"refresh">(); refresh != nullptr && !*refresh) {
          co_return;  // every handle is gone
        }
        co_await check_permissions();
      }
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;
      tavmir_log::error(kLogTarget, "Failed to initialize permission actor: {}", tavmir::describe(e));
    }
  }
};

}  // namespace

tavmir_store::Permissions permissions_of(const CheckPermissionsTaskResult& result) {
  tavmir_store::Permissions p;
  p.loaded = true;
  p.has_camera_permission = result.camera;
  p.has_microphone_permission = result.microphone;
  p.has_accessibility_permission = result.accessibility;
  p.has_screen_capture_permission = result.screen;
  return p;
}

tavmir_async::Task<void> PermissionActorHandle::refresh() const {
  auto sender = sender_;
  try {
    co_await sender.send(Refresh{});
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    throw tavmir::Error::from_current();
  }
}

tavmir_async::Task<void> PermissionActorHandle::request_permission(RequestPermissionsTaskArgs kind) const {
  auto tasks = tasks_;
  (void)co_await tasks->request(kind);
}

PermissionActorHandle spawn(PermissionTasks tasks, command::CommandActorHandle commands,
                            std::chrono::milliseconds period) {
  auto shared = std::make_shared<const PermissionTasks>(std::move(tasks));
  auto [tx, rx] = tavmir_async::mpsc::channel<Refresh>(kRequestQueueCapacity);
  auto actor = std::make_shared<PermissionActor>(PermissionActor{shared, std::move(commands), std::nullopt});
  tavmir_async::spawn([](std::shared_ptr<PermissionActor> self, tavmir_async::mpsc::Receiver<Refresh> requests,
                         std::chrono::milliseconds every) -> tavmir_async::Task<void> {
    co_await self->run(std::move(requests), every);
  }(actor, std::move(rx), period)).detach();
  return PermissionActorHandle(std::move(shared), std::move(tx));
}

}  // namespace tavmir::process::main::runtime::actors::permission_actor
