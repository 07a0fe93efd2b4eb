#pragma once

// The loop of the thread "event-thread": it takes the queued events into a buffer and, at
// each tick of the send timer, hands the buffer (its newest 100 events) to the uploader.
// Nothing is sent with `not_production` or without a collector. The loop ends when every
// sending end of the queue is gone; what it still holds is dropped.

#include <chrono>
#include <optional>
#include <variant>

#include "tavmir_analytics/analytics.hpp"
#include "tavmir_analytics/client.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir_analytics {

struct LoopInputs {
  ClientIdentity identity;
  std::chrono::nanoseconds flush_interval{std::chrono::seconds(1)};
  bool not_production = false;
  // None: events are received and dropped, as with not_production.
  std::optional<CollectorSettings> collector;
  tavmir_async::mpsc::Receiver<AnalyticsEvent> events;
  ClientOptions client;
};

// The thread's body: a runtime on this thread and the loop on it, to its end. A runtime or
// a client that cannot be made is a fatal stop of this thread ("Failed to create runtime
// for analytics", "Failed to create PostHog client"), which closes the queue.
void create_runtime(LoopInputs inputs);

// The loop with its send timer (the first tick at once, missed ticks caught up).
tavmir_async::Task<void> event_loop(LoopInputs inputs);
// The same with a tick for every value received on `ticks` (tests), and none once it closes.
tavmir_async::Task<void> event_loop(LoopInputs inputs, tavmir_async::mpsc::Receiver<std::monostate> ticks);

}  // namespace tavmir_analytics
