// The event loop against a collector of the test's own, its send ticks given by hand and
// its clocks moved by the test.

#include "tavmir_analytics/event_loop.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tavmir_async/runtime.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/http_server.hpp"

namespace event_loop_test {

using namespace std::chrono_literals;
using tavmir_analytics::AnalyticsEvent;
using tavmir_analytics::CollectorSettings;
using tavmir_test_support::HttpAnswer;
using tavmir_test_support::HttpRequest;
using tavmir_test_support::HttpServer;

const std::string kKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

// The loop on a runtime of its own, with the sending ends of its queue and of its ticks.
class Loop {
 public:
  Loop(std::optional<CollectorSettings> collector, bool not_production = false)
      : runtime_(tavmir_async::Runtime::multi_thread({.workers = 1})) {
    auto [events, events_rx] = tavmir_async::mpsc::channel<AnalyticsEvent>(tavmir_analytics::kQueueCapacity);
    auto [ticks, ticks_rx] = tavmir_async::mpsc::channel<std::monostate>(16);
    events_.emplace(std::move(events));
    ticks_.emplace(std::move(ticks));
    tavmir_analytics::ClientOptions client;
    // Every reading one second later than the one before.
    client.now = [readings = readings_] {
      return std::chrono::system_clock::time_point{} + std::chrono::seconds(++*readings);
    };
    client.transfer_clock = [offset = offset_] { return tavmir_http::Clock::now() + std::chrono::seconds(offset->load()); };
    tavmir_analytics::LoopInputs inputs{{"id-1", "0.9.2", "Linux", "6.1.0", "x86_64", "UTC"},
                                        std::chrono::seconds(1),
                                        not_production,
                                        std::move(collector),
                                        std::move(events_rx),
                                        std::move(client)};
    task_ = runtime_.spawn(tavmir_analytics::event_loop(std::move(inputs), std::move(ticks_rx)));
  }
  ~Loop() {
    close();
    runtime_.shutdown();
  }

  void push(const std::string& name) { ASSERT_TRUE(events_->try_send(AnalyticsEvent{"desktop." + name, {}}).ok()); }
  // Waits until the loop has taken every queued event.
  void drained() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (events_->capacity() < tavmir_analytics::kQueueCapacity && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(events_->capacity(), tavmir_analytics::kQueueCapacity);
  }
  void tick() { ASSERT_TRUE(ticks_->try_send(std::monostate{}).ok()); }
  void advance_transfer_clock(std::chrono::seconds d) { *offset_ += d.count(); }
  // Closes the queue and waits for the loop's end.
  void close() {
    events_.reset();
    ticks_.reset();
    if (auto task = std::move(task_)) task.blocking_join();
  }

 private:
  tavmir_async::Runtime runtime_;
  std::shared_ptr<std::atomic<std::int64_t>> readings_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<tavmir_async::mpsc::Sender<AnalyticsEvent>> events_;
  std::optional<tavmir_async::mpsc::Sender<std::monostate>> ticks_;
  tavmir_async::JoinHandle<void> task_;
};

std::vector<std::string> names_in(const HttpRequest& request) {
  std::vector<std::string> names;
  const auto body = nlohmann::json::parse(request.body);
  for (const auto& entry : body.at("batch")) names.push_back(entry.at("event"));
  return names;
}

std::vector<std::string> names(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("desktop." + prefix + std::to_string(i));
  return out;
}

std::vector<std::string> warnings(tavmir_test_log::Capture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.records()) {
    if (line.level == tavmir_log::Level::Warn && line.target == "tavmir_analytics") out.push_back(line.message);
  }
  return out;
}

// Waits until `count` warnings were logged.
std::vector<std::string> wait_for_warnings(tavmir_test_log::Capture& log, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (warnings(log).size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  return warnings(log);
}

TEST(EventLoop, ATickSendsTheNewest100) {
  tavmir_test_log::Capture log;
  HttpServer server;
  server.on("POST", "/batch/", HttpAnswer{200, {}, "{\"status\":1}"});
  Loop loop(CollectorSettings{server.url() + "/batch/", kKey});

  for (int i = 0; i < 100; ++i) loop.push("e" + std::to_string(i));
  loop.drained();
  loop.tick();
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(names_in(server.requests()[0]), names("e", 0, 100));
  EXPECT_EQ(warnings(log), std::vector<std::string>{});

  for (int i = 0; i < 150; ++i) loop.push("f" + std::to_string(i));
  loop.drained();
  loop.tick();
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(names_in(server.requests()[1]), names("f", 50, 150));
  EXPECT_EQ(warnings(log), std::vector<std::string>{"Buffer size exceeded max batch size, trimming events: 150"});
}

TEST(EventLoop, AnErrorStatusEmptiesTheBufferAndEventsOfASendInFlightGoLater) {
  tavmir_test_log::Capture log;
  HttpServer server;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  server.on("POST", "/batch/", [&](const HttpRequest&) {
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, 10s, [&] { return released; });
    return HttpAnswer{500, {}, "{\"error\":\"no\"}"};
  });
  Loop loop(CollectorSettings{server.url() + "/batch/", kKey});
  loop.push("a");
  loop.push("b");
  loop.drained();
  loop.tick();
  ASSERT_TRUE(server.wait_for_requests(1));
  // The loop awaits its send: this one waits in the queue meanwhile.
  loop.push("c");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  loop.drained();
  loop.tick();
  ASSERT_TRUE(server.wait_for_requests(2));
  auto requests = server.requests();
  EXPECT_EQ(names_in(requests[0]), (std::vector<std::string>{"desktop.a", "desktop.b"}));
  EXPECT_EQ(names_in(requests[1]), std::vector<std::string>{"desktop.c"});
  EXPECT_EQ(warnings(log), std::vector<std::string>{});
}

TEST(EventLoop, ASilentCollectorTimesOutAndTheSameEventsGoAgainWithNewTimeStamps) {
  tavmir_test_log::Capture log;
  HttpServer server;
  server.on("POST", "/batch/", HttpAnswer{200, {}, "", {}, true});
  Loop loop(CollectorSettings{server.url() + "/batch/", kKey});
  loop.push("a");
  loop.drained();
  loop.tick();
  ASSERT_TRUE(server.wait_for_requests(1));
  loop.advance_transfer_clock(11s);
  EXPECT_EQ(wait_for_warnings(log, 1), std::vector<std::string>{"Failed to send events: no answer within 10 s"});

  server.on("POST", "/batch/", HttpAnswer{200, {}, ""});
  loop.tick();
  ASSERT_TRUE(server.wait_for_requests(2));
  auto requests = server.requests();
  auto first = nlohmann::json::parse(requests[0].body).at("batch");
  auto again = nlohmann::json::parse(requests[1].body).at("batch");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].at("event"), "desktop.a");
  EXPECT_EQ(first[0].at("timestamp"), "1970-01-01T00:00:01");
  EXPECT_EQ(again[0].at("timestamp"), "1970-01-01T00:00:02");
}

TEST(EventLoop, AnUnreachableCollectorKeepsTheNewest100) {
  tavmir_test_log::Capture log;
  // A port that nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  Loop loop(CollectorSettings{"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/batch/", kKey});

  for (int i = 0; i < 150; ++i) loop.push("e" + std::to_string(i));
  loop.drained();
  loop.tick();
  auto logged = wait_for_warnings(log, 2);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Buffer size exceeded max batch size, trimming events: 150");
  EXPECT_TRUE(logged[1].starts_with("Failed to send events: ")) << logged[1];

  for (int i = 0; i < 30; ++i) loop.push("f" + std::to_string(i));
  loop.drained();
  loop.tick();
  logged = wait_for_warnings(log, 4);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[2], "Buffer size exceeded max batch size, trimming events: 130");
  EXPECT_TRUE(logged[3].starts_with("Failed to send events: ")) << logged[3];
}

TEST(EventLoop, NothingIsSentOutsideProductionWithoutACollectorOrOnceTheQueueCloses) {
  HttpServer server;
  server.on("POST", "/batch/", HttpAnswer{200, {}, ""});
  const CollectorSettings collector{server.url() + "/batch/", kKey};
  struct Case {
    std::optional<CollectorSettings> collector;
    bool not_production;
    bool tick;
    bool logged;  // "Received event: ..." at debug level
  } cases[] = {
      {collector, true, true, true},
      {std::nullopt, false, true, true},
      // Buffered, then the queue closes before any tick: dropped unsent.
      {collector, false, false, false},
  };
  for (const auto& c : cases) {
    tavmir_test_log::Capture log;
    {
      Loop loop(c.collector, c.not_production);
      loop.push("app.started");
      loop.drained();
      if (c.tick) loop.tick();
      loop.close();
    }
    std::vector<std::string> debug;
    for (const auto& line : log.records()) {
      if (line.level == tavmir_log::Level::Debug && line.target == "tavmir_analytics") debug.push_back(line.message);
    }
    EXPECT_EQ(debug, c.logged ? std::vector<std::string>{"Received event: 'desktop.app.started'"}
                              : std::vector<std::string>{});
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace event_loop_test
