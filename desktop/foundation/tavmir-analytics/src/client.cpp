#include "tavmir_analytics/client.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_serde/text_writer.hpp"

namespace tavmir_analytics {

namespace {

// The build's values; a deployment sets them when it configures the build.
#ifndef TAVMIR_ANALYTICS_BATCH_URL
#define TAVMIR_ANALYTICS_BATCH_URL ""
#endif
#ifndef TAVMIR_ANALYTICS_API_KEY
#define TAVMIR_ANALYTICS_API_KEY ""
#endif

std::string setting(const char* variable, const char* built) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string(built);
}

tavmir_http::Options http_options(const ClientOptions& options) {
  tavmir_http::Options http;
  http.connect_timeout = kRequestTimeout;
  http.stall_timeout = kRequestTimeout;
  http.head_timeout = kRequestTimeout;
  http.now = options.transfer_clock;
  return http;
}

}  // namespace

CollectorSettings collector_settings() {
  return CollectorSettings{setting("TAVMIR_ANALYTICS_BATCH_URL", TAVMIR_ANALYTICS_BATCH_URL),
                           setting("TAVMIR_ANALYTICS_API_KEY", TAVMIR_ANALYTICS_API_KEY)};
}

std::optional<std::string> refusal(const CollectorSettings& settings) {
  if (settings.batch_url.empty() || settings.api_key.empty()) return "no collector is configured";
  if (!tavmir_http::is_https_or_loopback(settings.batch_url)) {
    return "the collector's address is neither https nor http to a loopback address";
  }
  return std::nullopt;
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto seconds = floor<std::chrono::seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos == 0) return text;
  if (nanos % 1'000'000 == 0) return text + fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return text + fmt::format(".{:06}", nanos / 1'000);
  return text + fmt::format(".{:09}", nanos);
}

AnalyticsClient::AnalyticsClient(ClientIdentity identity, CollectorSettings settings, ClientOptions options)
    : identity_(std::move(identity)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      http_(http_options(options_)) {
  if (auto why = refusal(settings_)) throw tavmir::Error(std::move(*why));
}

std::string AnalyticsClient::batch_body(const std::deque<AnalyticsEvent>& buffer) const {
  tavmir_serde::TextWriter out;
  out.begin_object();
  out.key("api_key");
  out.string(settings_.api_key);
  out.key("batch");
  out.begin_array();
  for (const AnalyticsEvent& event : buffer) {
    // Keys in byte order; an event's own property replaces a common one, a later pair an
    // earlier one.
    std::map<std::string, std::string> properties{
        {"tavmir_version", identity_.version}, {"distinct_id", identity_.distinct_id},
        {"$os", identity_.os},                 {"$os_version", identity_.os_version},
        {"$os_arch", identity_.os_arch},       {"$timezone", identity_.timezone},
    };
    // A key that is not UTF-8 is written with U+FFFD: two such keys may become one.
    for (const auto& [key, value] : event.properties) properties[tavmir::utf8::to_lossy(key)] = value;
    const std::string timestamp = format_timestamp(options_.now());
    out.begin_object();
    out.key("event");
    out.string(event.name);
    out.key("properties");
    out.begin_object();
    for (const auto& [key, value] : properties) {
      out.key(key);
      out.string(value);
    }
    out.end_object();
    out.key("timestamp");
    out.string(timestamp);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

tavmir_async::Task<void> AnalyticsClient::send_events(const std::deque<AnalyticsEvent>& buffer) const {
  tavmir_http::Request request;
  request.method = tavmir_http::Method::Post;
  request.url = settings_.batch_url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = batch_body(buffer);
  // Whatever the status: the answer itself is the delivery.
  co_await http_.send(std::move(request), tavmir_http::BodyLimits::none());
}

}  // namespace tavmir_analytics
