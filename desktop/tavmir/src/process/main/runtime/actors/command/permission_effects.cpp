#include "process/main/runtime/actors/command/permission_effects.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/permission/actor.hpp"
#include "tasks/payloads.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using tavmir::tasks::request_permissions::RequestPermissionsTaskArgs;

tavmir_async::Task<void> request_app_permissions_refresh(PermissionHandlePtr permissions) {
  co_await permissions->refresh();
}

tavmir_async::Task<void> request_app_permission(PermissionHandlePtr permissions, RequestPermissionsTaskArgs kind) {
  // Whether it was granted is not read here: the next check tells the store.
  co_await permissions->request_permission(kind);
}

bool start_permission_effect(const CommandActorContext& context, std::string_view tag,
                             const tavmir_store::GenericCommand& command) {
  (void)command;
  std::optional<RequestPermissionsTaskArgs> kind;
  if (tag == "request.app.permissions.screen.request") {
    kind = RequestPermissionsTaskArgs::Screen;
  } else if (tag == "request.app.permissions.camera.request") {
    kind = RequestPermissionsTaskArgs::Camera;
  } else if (tag == "request.app.permissions.microphone.request") {
    kind = RequestPermissionsTaskArgs::Microphone;
  } else if (tag == "request.app.permissions.accessibility.request") {
    kind = RequestPermissionsTaskArgs::Accessibility;
  } else if (tag != "request.app.permissions.refresh") {
    return false;
  }
  if (!context.permission) {
    spawn_effect(not_available(std::string(tag)));
  } else if (kind) {
    spawn_effect(request_app_permission(context.permission, *kind));
  } else {
    spawn_effect(request_app_permissions_refresh(context.permission));
  }
  return true;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
