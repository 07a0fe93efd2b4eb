#include "process/service/start.hpp"

#include "stand_ins.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir::process::service {

void service_role_start(const Service& args) {
  // The main thread needs no message queue here: it only waits.
  try {
    stand_in::create_service_runtime(args.service);
  } catch (const std::exception&) {
    fatal_current("Failed to create runtime");
  }
  // Parsing the IPC address, the thread "runtime" and the wait for its end follow here
  // with the IPC layer and the service host.
}

}  // namespace tavmir::process::service
