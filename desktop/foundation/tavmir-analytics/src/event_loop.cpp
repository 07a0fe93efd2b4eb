#include "tavmir_analytics/event_loop.hpp"

#include <deque>
#include <exception>
#include <utility>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_analytics {

namespace {

constexpr std::string_view kLoopTarget = "tavmir_analytics";

// The client, when events are to be sent at all; a failure to make it is a fatal stop.
std::optional<AnalyticsClient> make_client(LoopInputs& inputs) {
  if (inputs.not_production || !inputs.collector) return std::nullopt;
  try {
    return AnalyticsClient(inputs.identity, *inputs.collector, inputs.client);
  } catch (const std::exception&) {
    tavmir::fatal_current("Failed to create PostHog client");
  }
}

// The send timer, or the test's hand.
struct TimerTicks {
  tavmir_async::Interval interval;
  auto op() { return interval.tick_op(); }
};
struct ChannelTicks {
  tavmir_async::mpsc::Receiver<std::monostate> ticks;
  auto op() { return ticks.recv_op(); }
};

// One tick: trim to the newest 100, send, and empty the buffer once the collector answered.
tavmir_async::Task<void> send_buffered(const AnalyticsClient& client, std::deque<AnalyticsEvent>& buffer) {
  if (buffer.size() > kMaxBatchSize) {
    tavmir_log::warn(kLoopTarget, "Buffer size exceeded max batch size, trimming events: {}", buffer.size());
    buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(kMaxBatchSize));
  }
  std::optional<tavmir::Error> failed;
  try {
    co_await client.send_events(buffer);
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    failed = tavmir::Error::from_current();
  }
  if (failed) {
    tavmir_log::warn(kLoopTarget, "Failed to send events: {:#}", *failed);
    co_return;
  }
  buffer.clear();
}

template <typename Ticks>
tavmir_async::Task<void> run_loop(tavmir_async::mpsc::Receiver<AnalyticsEvent> events, Ticks ticks,
                                  std::optional<AnalyticsClient> client) {
  std::deque<AnalyticsEvent> buffer;
  for (;;) {
    // Either source first, at random: neither starves the other.
    auto next = co_await tavmir_async::select(tavmir_async::branch<"event">(events.recv_op()),
                                              tavmir_async::branch<"tick">(ticks.op()));
    if (auto* received = next.template get_if<"event">()) {
      auto& event = *received;
      if (!event) co_return;  // every sender is gone: what is buffered is dropped
      if (!client) {
        tavmir_log::debug(kLoopTarget, "Received event: '{}'", event->name);
        continue;
      }
      buffer.push_back(std::move(*event));
      continue;
    }
    if constexpr (std::is_same_v<Ticks, ChannelTicks>) {
      if (!next.template get<"tick">()) {
        // The test's hand is gone: no more ticks, only events until the queue closes.
        while (co_await events.recv()) {
        }
        co_return;
      }
    }
    if (!client || buffer.empty()) continue;
    co_await send_buffered(*client, buffer);
  }
}

}  // namespace

tavmir_async::Task<void> event_loop(LoopInputs inputs) {
  auto client = make_client(inputs);
  auto ticks = TimerTicks{tavmir_async::Interval(std::chrono::duration_cast<tavmir_async::Duration>(inputs.flush_interval))};
  co_await run_loop(std::move(inputs.events), std::move(ticks), std::move(client));
}

tavmir_async::Task<void> event_loop(LoopInputs inputs, tavmir_async::mpsc::Receiver<std::monostate> ticks) {
  auto client = make_client(inputs);
  auto by_hand = ChannelTicks{std::move(ticks)};
  co_await run_loop(std::move(inputs.events), std::move(by_hand), std::move(client));
}

void create_runtime(LoopInputs inputs) {
  std::optional<tavmir_async::Runtime> runtime;
  try {
    runtime.emplace(tavmir_async::Runtime::current_thread());
  } catch (const std::exception&) {
    tavmir::fatal_current("Failed to create runtime for analytics");
  }
  // Made here, outside any task, so that its failure stops this thread as it is.
  auto client = make_client(inputs);
  auto ticks = TimerTicks{tavmir_async::Interval(std::chrono::duration_cast<tavmir_async::Duration>(inputs.flush_interval))};
  runtime->block_on(run_loop(std::move(inputs.events), std::move(ticks), std::move(client)));
}

}  // namespace tavmir_analytics
