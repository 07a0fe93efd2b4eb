/*
 * Builds the service table on the first call and returns the same instance afterwards.
 */
#include "process/service/host.hpp"
#include "tavmir_process_service_model/kinds_host.hpp"

namespace tavmir::process::service {

const ServiceTable& product_services() {
  static const ServiceTable table = built_services();
  return table;
}

}  // namespace tavmir::process::service
