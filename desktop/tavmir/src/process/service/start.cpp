#include "process/service/start.hpp"

#include "stand_ins.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir::process::service {

void service_role_start(const Service& args) {
  // A Windows service thread needs a message queue first; a Linux thread has nothing to
  // prepare.
  try {
    stand_in::create_service_runtime(args.service);
  } catch (const std::exception&) {
    fatal_current("Failed to create runtime");
  }
  // Parsing the IPC address, the thread "runtime" and the wait for its end follow here
  // with the IPC layer and the service host.
}

}  // namespace tavmir::process::service
