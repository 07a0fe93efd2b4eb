// The crash-report client against a collector of the test's own: what a report carries,
// the breadcrumbs of each thread, the bounded queue and the bounded waits.

#include "tavmir_error_reporting/error_reporting.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tavmir_log/logger.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/http_server.hpp"

namespace error_reporting_test {

using namespace std::chrono_literals;
using namespace tavmir_error_reporting;
using tavmir_test_support::HttpAnswer;
using tavmir_test_support::HttpRequest;
using tavmir_test_support::HttpServer;

// Has the 32 lower-case hexadecimal digits that parse_dsn demands.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The loopback address is what lets a plain http DSN pass parse_dsn. The path must match the one
// the tests register with server.on.
ErrorReportingConfig config_for(const HttpServer& server) {
  ErrorReportingConfig config;
  config.release = "0.9.2";
  config.service = "main";
  config.enabled = true;
  config.timezone = "Europe/Berlin";
  config.os = {"Linux", "6.1.0", "Debian GNU/Linux 12 (bookworm)"};
  config.dsn = "http://" + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/1234567890123456";
  return config;
}

// A log record as the logger hands it to its breadcrumb output.
void log_line(tavmir_log::Level level, std::string_view message) {
  tavmir_log::logger::BreadcrumbOutput output;
  output.log(tavmir_log::Record{{level, "tavmir::test"}, message});
}

// A crumb whose message is null would throw here, as it does not convert to a string.
std::vector<std::string> crumb_messages(const nlohmann::json& report) {
  std::vector<std::string> out;
  for (const auto& crumb : report.at("breadcrumbs")) out.push_back(crumb.at("message"));
  return out;
}

// Covers three ways to end up without a client: switched off despite a usable DSN, an empty DSN,
// and a DSN that parse_dsn refuses. In each case later breadcrumbs and captures must do nothing.
TEST(ErrorReporting, NothingIsSetUpWhenDisabledOrWithoutAUsableDsn) {
  HttpServer server;
  struct Case {
    bool enabled;
    std::string dsn;
    const char* logged;
  } cases[] = {
      {false, "http://" + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/1", nullptr},
      {true, "", "Crash reports are not sent: no collector is configured"},
      {true, "http://" + kKey + "@reports.example/1",
       "Crash reports are not sent: invalid DSN: plain http is only for a loopback address"},
  };
  for (const auto& c : cases) {
    tavmir_test_log::Capture log;
    auto config = config_for(server);
    config.enabled = c.enabled;
    // Sets the optional even for the empty text, so the environment variable is not consulted and
    // cannot change the result.
    config.dsn = c.dsn;
    auto guard = init(config);
    EXPECT_FALSE(guard.has_value());
    log_line(tavmir_log::Level::Error, "a breadcrumb");
    capture_error(tavmir::Error("nobody hears this"));
    std::vector<std::string> lines;
    for (const auto& line : log.records()) {
      // Counts only what the reporter itself logged; a null `logged` means that it must stay
      // silent.
      if (line.target == "tavmir_error_reporting") lines.push_back(line.message);
    }
    EXPECT_EQ(lines, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
  // The first case names this very server, so a connection would show up here if `enabled` were
  // ignored.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(ErrorReporting, AnErrorBecomesOneReportWithItsChainTagsAndTheThreadsLogLines) {
  HttpServer server;
  server.on("POST", "/1234567890123456", HttpAnswer{200, {}, "{}"});
  // No client is active yet, so add_breadcrumb returns early and this line must be missing from
  // the list checked below.
  log_line(tavmir_log::Level::Error, "before init");
  {
    auto guard = init(config_for(server));
    ASSERT_TRUE(guard.has_value());
    log_line(tavmir_log::Level::Info, "one");
    // Debug and trace lines must not reach the ring: the list expected below holds just "one",
    // "two" and "three".
    log_line(tavmir_log::Level::Debug, "hidden");
    log_line(tavmir_log::Level::Trace, "hidden too");
    log_line(tavmir_log::Level::Warn, "two");
    log_line(tavmir_log::Level::Error, "three");
    const tavmir::Error error = tavmir::Error("disk full").context("unable to save project").context("saving");
    capture_error_with_message(error, "error while handling command");
    // Sends the same error without a message, to show that `extra` does not carry over from the
    // report before.
    capture_error(error);
  }  // the guard delivers what is queued
  // The guard has withdrawn the client, so this capture does nothing and the count below stays at
  // 2.
  capture_error(tavmir::Error("after the close"));
  // Complete at this point, because the guard's close waited for the sending thread. One thread
  // posts in queue order, so requests[0] is the report with the message.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    ASSERT_NE(request.header("X-Tavmir-Key"), nullptr);
    EXPECT_EQ(*request.header("X-Tavmir-Key"), kKey);
    ASSERT_NE(request.header("Content-Type"), nullptr);
    EXPECT_EQ(*request.header("Content-Type"), "application/json");
  }
  auto first = nlohmann::json::parse(requests[0].body);
  auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(first.at("level"), "error");
  EXPECT_EQ(first.at("release"), "0.9.2");
  EXPECT_EQ(first.at("server_name"), "client");
  EXPECT_EQ(first.at("tags"), (nlohmann::json{{"service", "main"}, {"timezone", "Europe/Berlin"}}));
  EXPECT_EQ(first.at("os").at("edition"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_FALSE(first.at("modules").empty());
  EXPECT_EQ(first.at("id").get<std::string>().size(), 32u);
  EXPECT_NE(first.at("id"), second.at("id"));
  std::vector<std::string> values;
  for (const auto& entry : first.at("exceptions")) values.push_back(entry.at("value"));
  // The innermost cause comes first and the outermost context last, as entries_of builds them.
  EXPECT_EQ(values, (std::vector<std::string>{"disk full", "unable to save project", "saving"}));
  EXPECT_EQ(crumb_messages(first), (std::vector<std::string>{"one", "two", "three"}));
  std::vector<std::string> levels;
  for (const auto& crumb : first.at("breadcrumbs")) {
    levels.push_back(crumb.at("level"));
    EXPECT_EQ(crumb.at("type"), "log");
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"info", "warning", "error"}));
  // The message goes with its own report only.
  EXPECT_EQ(first.at("extra"), (nlohmann::json{{"message", "error while handling command"}}));
  EXPECT_EQ(second.at("extra"), nlohmann::json::object());
  EXPECT_EQ(second.at("exceptions"), first.at("exceptions"));
}

// Rings are thread-local, so each report may show only the lines of the thread that raised it, and
// at most the newest 100.
TEST(ErrorReporting, AReportCarriesTheNewest100BreadcrumbsOfItsOwnThread) {
  HttpServer server;
  server.on("POST", "/1234567890123456", HttpAnswer{200, {}, ""});
  {
    auto guard = init(config_for(server));
    for (int i = 0; i < 150; ++i) log_line(tavmir_log::Level::Info, "main " + std::to_string(i));
    std::thread other([] {
      for (int i = 0; i < 3; ++i) log_line(tavmir_log::Level::Warn, "other " + std::to_string(i));
      capture_error(tavmir::Error("from the other thread"));
    });
    // Joined before the main thread captures, which fixes the order: requests[0] is the other
    // thread's report.
    other.join();
    capture_error(tavmir::Error("from the main thread"));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto other = nlohmann::json::parse(requests[0].body);
  auto main = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(crumb_messages(other), (std::vector<std::string>{"other 0", "other 1", "other 2"}));
  auto crumbs = crumb_messages(main);
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front(), "main 50");
  EXPECT_EQ(crumbs.back(), "main 149");
}

// The handler holds back the answer to r0, so the sending thread is stuck and the queue fills up.
// With a capacity of N, r1 to rN find a place and r(N+1) is dropped, which leaves N + 1 requests,
// r0 to rN.
TEST(ErrorReporting, AFullQueueDropsTheNewestReport) {
  HttpServer server;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  server.on("POST", "/1234567890123456", [&](const HttpRequest&) {
    std::unique_lock lock(mutex);
    // The 10 s limit keeps the handler from blocking for ever if the test stops before it sets
    // `released`.
    released_cv.wait_for(lock, 10s, [&] { return released; });
    return HttpAnswer{200, {}, ""};
  });
  {
    auto guard = init(config_for(server));
    capture_error(tavmir::Error("r0"));
    // Without this wait r0 might still take up a place in the queue, and one more report would be
    // dropped.
    ASSERT_TRUE(server.wait_for_requests(1));  // in flight: the queue is empty
    for (std::size_t i = 1; i <= kReportQueueCapacity + 1; ++i) capture_error(tavmir::Error("r" + std::to_string(i)));
    {
      std::lock_guard lock(mutex);
      // Must happen before the guard goes out of scope: its close waits for a limited time only,
      // and would give up on reports still held back.
      released = true;
    }
    released_cv.notify_all();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), kReportQueueCapacity + 1);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(requests[i].body).at("exceptions")[0].at("value"), "r" + std::to_string(i));
  }
}

TEST(ErrorReporting, AHangingCollectorHoldsAPanicOnTheMainThreadAndTheCloseAtMostTwoSeconds) {
  HttpServer server;
  server.on("POST", "/1234567890123456", HttpAnswer{200, {}, "", {}, true});
  // Makes the test's own thread the one whose panics wait for delivery.
  auto guard = init(config_for(server));
  tavmir::PanicInfo info;
  info.thread_name = "worker";
  info.message = "Invalid mode: bogus";
  info.backtrace = "   0: tavmir::fatal";

  // Another thread's panic is queued, not waited for.
  auto began = std::chrono::steady_clock::now();
  std::thread([&] { capture_panic(info); }).join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // The request has arrived but gets no complete answer, so this report stays pending for the rest
  // of the test.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto report = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(report.at("level"), "fatal");
  ASSERT_EQ(report.at("exceptions").size(), 1u);
  EXPECT_EQ(report.at("exceptions")[0].at("type"), "panic");
  EXPECT_EQ(report.at("exceptions")[0].at("value"), "Invalid mode: bogus");
  EXPECT_EQ(report.at("exceptions")[0].at("backtrace"), "   0: tavmir::fatal");

  // The thread that started the client waits for the delivery, at most 2 s...
  began = std::chrono::steady_clock::now();
  // Queued behind the unanswered report. The flush cannot reach zero pending, runs into its
  // timeout and sets gave_up.
  capture_panic(info);
  const auto waited = std::chrono::steady_clock::now() - began;
  // The lower bound proves that the thread did wait; it sits a little under 2 s to allow for timer
  // tolerance.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3500ms);
  // ...and the close does not wait for the same hanging collector again.
  began = std::chrono::steady_clock::now();
  // close finds gave_up set and skips its wait. The sending thread may still be busy with the post
  // and is left to end on its own.
  guard.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
}

}  // namespace error_reporting_test
