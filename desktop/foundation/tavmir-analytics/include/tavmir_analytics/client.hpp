#pragma once

// The uploader: one batch of buffered events as one JSON body, posted to the collector's
// batch endpoint. Any HTTP answer counts as delivered; no answer within 10 s is a failure.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "tavmir_analytics/analytics.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_http/client.hpp"

namespace tavmir_analytics {

// The six common properties of every event sent: made once by `init`, never changed.
struct ClientIdentity {
  std::string distinct_id;  // "distinct_id": a random UUID per start
  std::string version;      // "tavmir_version"
  std::string os;           // "$os"
  std::string os_version;   // "$os_version"
  std::string os_arch;      // "$os_arch"
  std::string timezone;     // "$timezone"
};

// Where batches go: the batch endpoint (its path "/batch/") and the project key, which
// travels in the body.
struct CollectorSettings {
  std::string batch_url;
  std::string api_key;
};

// The build's settings (the CMake cache variables TAVMIR_ANALYTICS_BATCH_URL and
// TAVMIR_ANALYTICS_API_KEY, empty by default), each replaced by the environment variable of
// the same name when that is set.
CollectorSettings collector_settings();
// Why the settings cannot be used ("no collector is configured", or an address that is
// neither https nor http to a loopback address), or nothing when they can.
std::optional<std::string> refusal(const CollectorSettings& settings);

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

struct ClientOptions {
  // The clock of the events' time stamps.
  SystemClock now = [] { return std::chrono::system_clock::now(); };
  // The clock of the request's time bounds (tavmir_http::Options::now); empty: monotonic.
  std::function<tavmir_http::Clock::time_point()> transfer_clock;
};

inline constexpr std::chrono::seconds kRequestTimeout{10};

class AnalyticsClient {
 public:
  // Throws tavmir::Error when the settings are refused (see `refusal`).
  AnalyticsClient(ClientIdentity identity, CollectorSettings settings, ClientOptions options = {});

  // Posts `buffer` (oldest first) as one batch, each entry stamped with the clock as it is
  // assembled. Succeeds on any HTTP answer; throws when none came within 10 s or the
  // request failed.
  tavmir_async::Task<void> send_events(const std::deque<AnalyticsEvent>& buffer) const;

  // The body that send_events posts.
  std::string batch_body(const std::deque<AnalyticsEvent>& buffer) const;

 private:
  ClientIdentity identity_;
  CollectorSettings settings_;
  ClientOptions options_;
  tavmir_http::Client http_;
};

// A UTC time as the batch carries it: "2024-05-01T12:00:00", then ".250", ".000001" or
// ".123456700" when it has a fraction of a second (no zone designator).
std::string format_timestamp(std::chrono::system_clock::time_point time);

}  // namespace tavmir_analytics
