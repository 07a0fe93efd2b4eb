// The batch as it goes over the wire, byte for byte, and its delivery to a collector of the
// test's own.

#include "tavmir_analytics/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_support/http_server.hpp"

namespace client_test {

using namespace std::chrono_literals;
using tavmir_analytics::AnalyticsClient;
using tavmir_analytics::AnalyticsEvent;
using tavmir_analytics::ClientIdentity;
using tavmir_analytics::ClientOptions;
using tavmir_analytics::CollectorSettings;
using tavmir_test_support::HttpAnswer;
using tavmir_test_support::HttpServer;

const ClientIdentity kIdentity{"6f1d0c2e-8a41-4c0e-9a8e-3b1f2d4c5e6a", "0.9.2", "Linux", "6.1.0", "x86_64",
                               "Europe/Berlin"};
const std::string kKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

// Noon of 2024-05-01 UTC plus the given offsets, one per reading.
ClientOptions clock_reading(std::vector<std::chrono::nanoseconds> offsets) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  ClientOptions options;
  options.now = [offsets, next] {
    const auto noon = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h;
    return std::chrono::system_clock::time_point(noon + offsets.at((*next)++ % offsets.size()));
  };
  return options;
}

TEST(AnalyticsClient, TheBatchByteForByte) {
  AnalyticsClient client(kIdentity, CollectorSettings{"https://collector.example/batch/", kKey},
                         clock_reading({0ns, 250ms, 1us, 123'456'700ns}));
  const std::deque<AnalyticsEvent> buffer = {
      {"desktop.app.started", {}},
      // An own "distinct_id" replaces the run's in this entry only; the later of two equal
      // keys wins; keys in byte order (upper case first, "_" between).
      {"desktop.x", {{"distinct_id", "mine"}, {"a", "1"}, {"a", "2"}, {"B", "b"}, {"_x", "u"}}},
      // Quote, backslash, tab and U+0001 escaped; "é", "/" and U+007F as they are; a byte
      // that is not UTF-8 as U+FFFD.
      {"desktop.q\"b\\t\tc\x01 \xc3\xa9/\x7f", {{"k", "v\xff"}}},
      {"desktop.app.closing", {}},
  };
  const std::string common_tail =
      R"("distinct_id":"6f1d0c2e-8a41-4c0e-9a8e-3b1f2d4c5e6a","tavmir_version":"0.9.2"})";
  const std::string common_head =
      R"({"$os":"Linux","$os_arch":"x86_64","$os_version":"6.1.0","$timezone":"Europe/Berlin",)";
  const std::string expected =
      R"({"api_key":")" + kKey + R"(","batch":[)" +
      R"({"event":"desktop.app.started","properties":)" + common_head + common_tail +
      R"(,"timestamp":"2024-05-01T12:00:00"},)" +
      R"({"event":"desktop.x","properties":{"$os":"Linux","$os_arch":"x86_64","$os_version":"6.1.0",)" +
      R"("$timezone":"Europe/Berlin","B":"b","_x":"u","a":"2","distinct_id":"mine","tavmir_version":"0.9.2"},)" +
      R"("timestamp":"2024-05-01T12:00:00.250"},)" +
      "{\"event\":\"desktop.q\\\"b\\\\t\\tc\\u0001 \xc3\xa9/\x7f\",\"properties\":" + common_head +
      R"("distinct_id":"6f1d0c2e-8a41-4c0e-9a8e-3b1f2d4c5e6a","k":"v)" "\xef\xbf\xbd" R"(","tavmir_version":"0.9.2"})" +
      R"(,"timestamp":"2024-05-01T12:00:00.000001"},)" +
      R"({"event":"desktop.app.closing","properties":)" + common_head + common_tail +
      R"(,"timestamp":"2024-05-01T12:00:00.123456700"}]})";
  EXPECT_EQ(client.batch_body(buffer), expected);
}

TEST(AnalyticsClient, TimeStamps) {
  using std::chrono::system_clock;
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00"},
      {system_clock::time_point{std::chrono::sys_days{std::chrono::year{2038} / 1 / 19} + 3h + 14min + 8s + 1ms},
       "2038-01-19T03:14:08.001"},
      {system_clock::time_point{std::chrono::sys_days{std::chrono::year{2001} / 9 / 9} + 1h + 46min + 40s + 999999999ns},
       "2001-09-09T01:46:40.999999999"},
      {system_clock::time_point{std::chrono::sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s + 20us},
       "1999-12-31T23:59:59.000020"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(tavmir_analytics::format_timestamp(time), text);
}

TEST(AnalyticsClient, TheSettingsThatAreRefused) {
  const std::pair<CollectorSettings, const char*> cases[] = {
      {{"", kKey}, "no collector is configured"},
      {{"https://collector.example/batch/", ""}, "no collector is configured"},
      {{"http://collector.example/batch/", kKey}, "the collector's address is neither https nor http to a loopback address"},
  };
  for (const auto& [settings, why] : cases) EXPECT_EQ(tavmir_analytics::refusal(settings), why) << settings.batch_url;
  EXPECT_EQ(tavmir_analytics::refusal({"http://127.0.0.1:9/batch/", kKey}), std::nullopt);
  EXPECT_THROW(AnalyticsClient(kIdentity, CollectorSettings{"http://collector.example/batch/", kKey}), tavmir::Error);
}

TEST(AnalyticsClient, AnyAnswerIsADeliveryNoAnswerIsAFailure) {
  HttpServer server;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  ClientOptions options;
  options.transfer_clock = [offset] { return tavmir_http::Clock::now() + std::chrono::seconds(offset->load()); };
  AnalyticsClient client(kIdentity, CollectorSettings{server.url() + "/batch/", kKey}, options);
  const std::deque<AnalyticsEvent> buffer = {{"desktop.app.started", {}}};

  for (unsigned status : {200u, 400u, 500u}) {
    server.on("POST", "/batch/", HttpAnswer{status, {}, "{\"status\":\"error\"}"});
    EXPECT_NO_THROW(runtime.block_on(client.send_events(buffer))) << status;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/batch/");
  ASSERT_NE(request.header("Content-Type"), nullptr);
  EXPECT_EQ(*request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), nullptr);
  EXPECT_EQ(request.header("User-Agent"), nullptr);
  EXPECT_TRUE(request.body.starts_with("{\"api_key\":\"" + kKey + "\",\"batch\":[{\"event\":\"desktop.app.started\""))
      << request.body;

  // A silent collector: no answer within 10 s.
  server.on("POST", "/batch/", HttpAnswer{200, {}, "", {}, true});
  auto silent = runtime.spawn(client.send_events(buffer));
  ASSERT_TRUE(server.wait_for_requests(4));
  *offset = 11;
  try {
    silent.blocking_join();
    FAIL() << "a silent collector was waited for";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "no answer within 10 s");
  }
}

}  // namespace client_test
