/*
 * Cancels a token once its last shared holder goes, and words send outcomes for logs.
 */
#include "process/main/runtime/actors/queue.hpp"

#include <string>

namespace tavmir::process::main::runtime::actors {

std::shared_ptr<const void> handle_lifetime(tavmir_async::CancellationToken ended) {
  // A shared_ptr built with a deleter runs it even for a null pointer, so no object is allocated.
  return std::shared_ptr<const void>(nullptr, [ended](const void*) mutable { ended.cancel(); });
}

std::string_view offer_debug(Offer outcome) {
  switch (outcome) {
    case Offer::Full:
      return "Full(..)";
    case Offer::Closed:
      return "Closed(..)";
    default:
      return "Sent";
  }
}

}  // namespace tavmir::process::main::runtime::actors
