#include "tavmir_analytics/analytics.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "tavmir_analytics/client.hpp"
#include "tavmir_analytics/event_loop.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_analytics {

namespace {

constexpr std::string_view kTarget = "tavmir_analytics";

// The process-wide cell: written once by `init`, never released, so that the queue stays
// open for the life of the process.
struct Handle {
  std::string distinct_id;
  tavmir_async::mpsc::Sender<AnalyticsEvent> sender;
};

std::atomic<const Handle*> g_handle{nullptr};
std::mutex g_init_mutex;

}  // namespace

void init(AnalyticsConfig config) {
  auto [sender, receiver] = tavmir_async::mpsc::channel<AnalyticsEvent>(kQueueCapacity);
  std::string distinct_id = boost::uuids::to_string(boost::uuids::random_generator()());
  ClientIdentity identity{distinct_id,
                          std::move(config.app_version),
                          std::move(config.system.os),
                          std::move(config.system.os_version),
                          std::move(config.system.os_arch),
                          std::move(config.system.timezone)};

  std::optional<CollectorSettings> collector;
  if (!config.not_production) {
    CollectorSettings settings = collector_settings();
    if (auto why = refusal(settings)) {
      tavmir_log::info(kTarget, "Usage events are not sent: {}", *why);
    } else {
      collector = std::move(settings);
    }
  }

  LoopInputs inputs{std::move(identity), config.flush_interval, config.not_production, std::move(collector),
                    std::move(receiver), ClientOptions{}};
  try {
    tavmir::thread::spawn("event-thread", [inputs = std::move(inputs)]() mutable {
      create_runtime(std::move(inputs));
    });  // released: never joined
  } catch (const std::exception&) {
    throw tavmir::Error("Failed to start event thread");
  }

  std::lock_guard lock(g_init_mutex);
  if (g_handle.load(std::memory_order_acquire) != nullptr) {
    // Dropping this sender closes the new thread's queue: that thread ends at once.
    throw tavmir::Error("Analytics already initialized");
  }
  g_handle.store(new Handle{std::move(distinct_id), std::move(sender)}, std::memory_order_release);
}

void capture(std::string_view name, const std::vector<Property>& properties) {
  const Handle* handle = g_handle.load(std::memory_order_acquire);
  if (handle == nullptr) {
    tavmir_log::error(kTarget, "Trying to send event before analytics was initialized: {}", name);
    return;
  }
  AnalyticsEvent event{"desktop." + std::string(name), properties};
  auto sent = handle->sender.try_send(std::move(event));
  if (sent.ok()) return;
  tavmir_log::error(kTarget, "Failed to forward event to daemon: {}", sent.is_full() ? "Full(..)" : "Closed(..)");
}

}  // namespace tavmir_analytics
