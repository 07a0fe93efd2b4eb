/*
 * Turns a permission command into one effect on the permission actor. The overload that matches
 * the command's variant settles which permission is meant, or none for the refresh, and they all
 * meet in start_permission, which starts a single coroutine. Since the overloads return nothing, a
 * caller learns neither the outcome nor that the actor was absent from them.
 */
#include "process/main/runtime/actors/command/permission_effects.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/permission/actor.hpp"
#include "tasks/payloads.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using tavmir::tasks::request_permissions::RequestPermissionsTaskArgs;

// Takes the pointer by value, so the coroutine's frame shares ownership and the handle outlives
// the suspension. It must not be null: start_permission tests it first.
tavmir_async::Task<void> request_app_permissions_refresh(PermissionHandlePtr permissions) {
  co_await permissions->refresh();
}

tavmir_async::Task<void> request_app_permission(PermissionHandlePtr permissions, RequestPermissionsTaskArgs kind) {
  // Whether it was granted is not read here: the next check tells the store.
  co_await permissions->request_permission(kind);
}

namespace {

// None: the refresh.
void start_permission(const CommandActorContext& context, const GenericCommand& command,
                      std::optional<RequestPermissionsTaskArgs> kind) {
  if (!context.permission) {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  } else if (kind) {
    // The test above asks whether a kind was given, not what its value is, so an enumerator equal
    // to zero still lands here and not in the refresh.
    spawn_effect(request_app_permission(context.permission, *kind));
  } else {
    spawn_effect(request_app_permissions_refresh(context.permission));
  }
}

}  // namespace

void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsRefresh&) {
  start_permission(context, command, std::nullopt);
}

void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsScreenRequest&) {
  start_permission(context, command, RequestPermissionsTaskArgs::Screen);
}

// For example, this variant passes Camera, the optional holds it, and the effect ends in
// request_permission(Camera).
void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsCameraRequest&) {
  start_permission(context, command, RequestPermissionsTaskArgs::Camera);
}

void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsMicrophoneRequest&) {
  start_permission(context, command, RequestPermissionsTaskArgs::Microphone);
}

void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsAccessibilityRequest&) {
  start_permission(context, command, RequestPermissionsTaskArgs::Accessibility);
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
