#pragma once

// The `service` role after the common start-up.

#include "cli.hpp"

namespace tavmir::process::service {

// Returns on success; ends the process itself otherwise.
void service_role_start(const Service& args);

}  // namespace tavmir::process::service
