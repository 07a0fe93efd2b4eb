#pragma once

// The permission requests: a check of every permission now, or the request of one
// permission through the "request_permissions" task. None of them writes the store; the
// permission actor's next check does.

#include <memory>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::tasks::request_permissions {
enum class RequestPermissionsTaskArgs;
}

namespace tavmir::process::main::runtime::actors::command::effects {

using PermissionHandlePtr = std::shared_ptr<const permission_actor::PermissionActorHandle>;

tavmir_async::Task<void> request_app_permissions_refresh(PermissionHandlePtr permissions);
// One body for the four kinds: the screen, camera, microphone and accessibility requests.
tavmir_async::Task<void> request_app_permission(PermissionHandlePtr permissions,
                                                tavmir::tasks::request_permissions::RequestPermissionsTaskArgs kind);

// A check of every permission now, and the request of one of the four (not available yet
// without the permission actor).
void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsRefresh&);
void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsScreenRequest&);
void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsCameraRequest&);
void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsMicrophoneRequest&);
void start_permission_effect(const CommandActorContext& context, const GenericCommand& command,
                             const CommandKind::RequestAppPermissionsAccessibilityRequest&);

}  // namespace tavmir::process::main::runtime::actors::command::effects
