// `init` and `capture` of the process-wide analytics (each test is a process of its own
// under ctest), against a collector of the test's own reached through the environment.

#include "tavmir_analytics/analytics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "tavmir_base/error.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/http_server.hpp"

namespace analytics_test {

using namespace std::chrono_literals;
using tavmir_test_support::HttpAnswer;
using tavmir_test_support::HttpRequest;
using tavmir_test_support::HttpServer;

std::vector<std::string> errors(tavmir_test_log::Capture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.records()) {
    if (line.level == tavmir_log::Level::Error && line.target == "tavmir_analytics") out.push_back(line.message);
  }
  return out;
}

TEST(Analytics, ACaptureBeforeInitIsLoggedAndLost) {
  tavmir_test_log::Capture log;
  tavmir_analytics::capture("x", {{"k", "v"}});
  EXPECT_EQ(errors(log), std::vector<std::string>{"Trying to send event before analytics was initialized: x"});
}

TEST(Analytics, EventsReachTheCollectorAFullQueueLosesTheNewestAndASecondInitChangesNothing) {
  tavmir_test_log::Capture log;
  HttpServer server;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  server.on("POST", "/batch/", [&](const HttpRequest&) {
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, 10s, [&] { return released; });
    return HttpAnswer{200, {}, ""};
  });
  ::setenv("TAVMIR_ANALYTICS_BATCH_URL", (server.url() + "/batch/").c_str(), 1);
  ::setenv("TAVMIR_ANALYTICS_API_KEY", "phc_key", 1);
  tavmir_analytics::AnalyticsConfig config;
  config.flush_interval = 20ms;
  config.app_version = "0.9.2";
  config.system = {"Linux", "6.1.0", "aarch64", "Asia/Tokyo"};
  tavmir_analytics::init(config);

  // The first batch holds the send: what follows waits in the queue, 1000 at most.
  tavmir_analytics::capture("app.started");
  ASSERT_TRUE(server.wait_for_requests(1));
  const std::vector<tavmir_analytics::Property> properties{{"n", "1"}};
  for (int i = 0; i < 1000; ++i) tavmir_analytics::capture("queued", properties);
  EXPECT_EQ(errors(log), std::vector<std::string>{});
  tavmir_analytics::capture("one too many");
  EXPECT_EQ(errors(log), std::vector<std::string>{"Failed to forward event to daemon: Full(..)"});

  try {
    tavmir_analytics::init(config);
    FAIL() << "a second init was taken";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Analytics already initialized");
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();

  // Events keep flowing to the first event thread.
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool after = false;
  while (!after && std::chrono::steady_clock::now() < until) {
    tavmir_analytics::capture("after second init");
    std::this_thread::sleep_for(50ms);
    for (const auto& request : server.requests()) {
      after = after || request.body.find("desktop.after second init") != std::string::npos;
    }
  }
  EXPECT_TRUE(after);

  auto first = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(first.at("api_key"), "phc_key");
  ASSERT_EQ(first.at("batch").size(), 1u);
  const auto& started = first.at("batch")[0];
  EXPECT_EQ(started.at("event"), "desktop.app.started");
  auto props = started.at("properties");
  ASSERT_EQ(props.size(), 6u);
  EXPECT_EQ(props.at("$os"), "Linux");
  EXPECT_EQ(props.at("$os_version"), "6.1.0");
  EXPECT_EQ(props.at("$os_arch"), "aarch64");
  EXPECT_EQ(props.at("$timezone"), "Asia/Tokyo");
  EXPECT_EQ(props.at("tavmir_version"), "0.9.2");
  EXPECT_TRUE(std::regex_match(props.at("distinct_id").get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << props.at("distinct_id");
  for (const auto& request : server.requests()) {
    EXPECT_LE(nlohmann::json::parse(request.body).at("batch").size(), 100u);
  }
}

TEST(Analytics, WithoutACollectorNothingIsSentAndOneLineSaysSo) {
  tavmir_test_log::Capture log;
  ::setenv("TAVMIR_ANALYTICS_BATCH_URL", "http://collector.example/batch/", 1);
  ::setenv("TAVMIR_ANALYTICS_API_KEY", "phc_key", 1);
  tavmir_analytics::AnalyticsConfig config;
  config.app_version = "0.9.2";
  tavmir_analytics::init(config);
  tavmir_analytics::capture("app.started");
  std::vector<std::string> info;
  for (const auto& line : log.records()) {
    if (line.level == tavmir_log::Level::Info && line.target == "tavmir_analytics") info.push_back(line.message);
  }
  EXPECT_EQ(info, std::vector<std::string>{"Usage events are not sent: the collector's address is neither https nor "
                                           "http to a loopback address"});
  EXPECT_EQ(errors(log), std::vector<std::string>{});
}

}  // namespace analytics_test
