#pragma once

// The work of the "check_permissions" and "request_permissions" requests: the capture back
// end's probes and settings openers, each on a thread of its own with a time limit, so that
// a sound server that never answers cannot stall the worker. Past the limit a probe counts
// as not allowed; its thread is left to end on its own.

#include <chrono>

#include "tasks/payloads.hpp"

namespace tavmir::tasks {

inline constexpr std::chrono::milliseconds kPermissionProbeLimit{2000};
inline constexpr const char* kPermissionsLogTarget = "tavmir::tasks::permissions";

namespace check_permissions {
// camera, microphone and screen as the probes answer; accessibility always true.
CheckPermissionsTaskResult check(std::chrono::milliseconds limit = kPermissionProbeLimit);
}  // namespace check_permissions

namespace request_permissions {
// Whether the permission's settings page was opened (`Accessibility`: true, nothing opens).
RequestPermissionsTaskResult request(RequestPermissionsTaskArgs kind,
                                     std::chrono::milliseconds limit = kPermissionProbeLimit);
}  // namespace request_permissions

}  // namespace tavmir::tasks
