#pragma once

// The `service` role after the common start-up: builds the runtime the service needs,
// parses its channel address, runs the service on the thread "runtime" and turns its
// outcome into the exit status.

#include "cli.hpp"
#include "process/service/host.hpp"

namespace tavmir::process::service {

// Runs the named service of `table`. The process is killed when the main process ends.
// SIGTERM, SIGINT and SIGHUP end the service as the main process's Exit does; a second
// one ends the process at once. Returns on success; ends the process itself otherwise
// (status 1 when the service failed, a fatal stop for a broken start).
void service_role_start(const Service& args, const ServiceTable& table = product_services());

}  // namespace tavmir::process::service
