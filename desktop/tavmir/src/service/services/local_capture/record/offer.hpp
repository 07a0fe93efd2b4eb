#pragma once

// The outcome of a send that must not wait: what the session gets when it offers a worker a
// sample or an event.

#include <utility>

#include "tavmir_async/mpsc.hpp"

namespace tavmir::service::services::local_capture::record {

enum class Offer { Sent, Full, Closed };

// Puts `value` on the queue only if there is room now. A value that was not queued is
// dropped here, with everything it carries.
template <typename T>
Offer offer(const tavmir_async::mpsc::Sender<T>& sender, T value) {
  auto outcome = sender.try_send(std::move(value));
  if (outcome.ok()) return Offer::Sent;
  return outcome.is_closed() ? Offer::Closed : Offer::Full;
}

}  // namespace tavmir::service::services::local_capture::record
