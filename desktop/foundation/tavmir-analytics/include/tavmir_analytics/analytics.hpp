#pragma once

// Usage events of the main process. `init` (once, by the main role) starts the thread
// "event-thread" with a queue of 1000 events; `capture` puts an event on that queue from any
// thread without waiting. The thread sends the events in batches of at most 100, once per
// flush interval, to the analytics collector (event_loop.hpp, client.hpp), and only in the
// prod scope with a collector configured. Every other role never calls `init`: its events
// are logged and dropped.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmir_analytics {

using Property = std::pair<std::string, std::string>;

// One queued event: "desktop." and the caller's name, and the caller's properties in their
// order (duplicates stay).
struct AnalyticsEvent {
  std::string name;
  std::vector<Property> properties;
  bool operator==(const AnalyticsEvent&) const = default;
};

// What the program read of the system: the OS reader's name and version, the processor
// architecture and the time zone's IANA name; "Unknown" for what could not be read.
struct SystemFacts {
  std::string os = "Unknown";
  std::string os_version = "Unknown";
  std::string os_arch = "Unknown";
  std::string timezone = "Unknown";
};

struct AnalyticsConfig {
  // The send timer's period.
  std::chrono::nanoseconds flush_interval{std::chrono::seconds(1)};
  std::string app_version;
  // Events are received and logged at debug level, never sent ("dev" and "orvandel").
  bool not_production = false;
  SystemFacts system;
};

inline constexpr std::size_t kQueueCapacity = 1000;
inline constexpr std::size_t kMaxBatchSize = 100;

// Starts the event thread and keeps the queue's sending end for the rest of the process.
// Without a configured collector (collector.hpp) nothing is ever sent, and one info line
// says so. Throws tavmir::Error "Failed to start event thread", or "Analytics already
// initialized" on a second call (the first analytics goes on unchanged).
void init(AnalyticsConfig config);

// Queues the event "desktop.<name>" without waiting. Before `init`, with a full queue or
// without the event thread, one error line is logged and the event is lost.
void capture(std::string_view name, const std::vector<Property>& properties = {});

}  // namespace tavmir_analytics
