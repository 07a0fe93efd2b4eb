// The log service of the browser views against the resource-service interface, over real
// log folders and a live writer process.

#include "process/main/runtime/actors/log/actor.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "env_guard.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
namespace res = tavmir_window::resource;
using tavmir::process::main::runtime::actors::log::LogResourceService;
using tavmir_test_support::Child;
using tavmir_test_support::TempDir;
using tavmir_test_support::write_file;

namespace log_service_test {

std::string record(std::int64_t time, int level, const std::string& args) {
  return "{\"time\":" + std::to_string(time) + ",\"level\":" + std::to_string(level) + ",\"args\":\"" + args + "\"}\n";
}

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data \"q\"";
    env_.set("XDG_DATA_HOME", data_.string());
    env_.set("HOME", (tmp_ / "home").string());
  }
  fs::path logs() const { return data_ / "tavmir" / "logs"; }

  // The answer's text, or the error as "<status> <message>".
  std::string ask(std::string tag, std::vector<std::string> params = {}) {
    res::ResourceRequest request{std::move(tag), std::move(params)};
    try {
      res::ResourceResponse response = runtime_.block_on(service_.handle(std::move(request)));
      EXPECT_EQ(response.content_type, "application/json");
      EXPECT_TRUE(response.own_origin_only);
      return std::get<res::TextBody>(response.body).text;
    } catch (const res::ResourceError& e) {
      return std::to_string(e.status()) + " " + e.message();
    }
  }

  TempDir tmp_;
  fs::path data_;
  EnvGuard env_;
  LogResourceService service_;
  tavmir_async::Runtime runtime_ = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "test-rt"});
};

TEST_F(LogServiceTest, AcceptsItsTwoTagsOnly) {
  for (auto [tag, accepted] : std::vector<std::pair<std::string, bool>>{{"get_logs", true},
                                                                        {"list_log_sessions", true},
                                                                        {"Get_logs", false},
                                                                        {"GET_LOGS", false},
                                                                        {"thumbnail", false},
                                                                        {"", false}}) {
    EXPECT_EQ(service_.accepts({tag, {}}), accepted) << tag;
  }
  EXPECT_EQ(ask("thumbnail"), "400 Unhandled service request: thumbnail");
}

TEST_F(LogServiceTest, ListsSessionsOldestFirst) {
  EXPECT_EQ(ask("list_log_sessions"), "[]");
  EXPECT_EQ(ask("get_logs", {"5"}), "404 Session not found: 5");
  for (const char* id : {"0010", "5", "+7", "x"}) fs::create_directories(logs() / id);
  auto path = [&](const char* id) {
    std::string escaped;
    for (char c : (logs() / id).string()) {
      if (c == '"') escaped += '\\';
      escaped += c;
    }
    return escaped;
  };
  EXPECT_EQ(ask("list_log_sessions", {"ignored"}),
            std::string("[{\"id\":\"5\",\"timestamp\":5,\"path\":\"") + path("5") + "\"}," +
                "{\"id\":\"+7\",\"timestamp\":7,\"path\":\"" + path("+7") + "\"}," +
                "{\"id\":\"0010\",\"timestamp\":10,\"path\":\"" + path("0010") + "\"}]");

  env_.set("XDG_DATA_HOME", (tmp_ / "bad\xff").string());
  fs::create_directories(tmp_ / "bad\xff" / "tavmir" / "logs" / "1");
  EXPECT_EQ(ask("list_log_sessions"), "500 Failed to serialize log sessions: path contains invalid UTF-8 characters");
}

TEST_F(LogServiceTest, AnswersTheRecordsOfASession) {
  write_file(logs() / "7" / "10-0.log",
             "{\"name\":\"main\",\"pid\":10}\n" + record(1, 3, "first \\\"x\\\"") + record(4, 1, "fourth"));
  write_file(logs() / "7" / "12-0.log", "{\"name\":\"playback\",\"pid\":12}\n" + record(2, 2, "second"));
  write_file(logs() / "8" / "1-0.log", "");

  std::string json = ask("get_logs", {"7", "more"});
  // Both files' records, each file in its own order.
  for (const char* entry : {"{\"name\":\"main\",\"pid\":10,\"time\":1,\"level\":3,\"args\":\"first \\\"x\\\"\"}",
                            "{\"name\":\"playback\",\"pid\":12,\"time\":2,\"level\":2,\"args\":\"second\"}",
                            "{\"name\":\"main\",\"pid\":10,\"time\":4,\"level\":1,\"args\":\"fourth\"}"}) {
    EXPECT_NE(json.find(entry), std::string::npos) << json;
  }
  EXPECT_LT(json.find("\"time\":1"), json.find("\"time\":4"));
  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.back(), ']');

  EXPECT_EQ(ask("get_logs"), "400 Missing 'session_id' parameter");
  EXPECT_EQ(ask("get_logs", {""}), "404 Session not found: ");
  EXPECT_EQ(ask("get_logs", {"07"}), "404 Session not found: 07");
  EXPECT_EQ(ask("get_logs", {"8"}), "500 Failed to read header");
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(LogServiceTest, ALiveSessionAnswersAfterAboutASecond) {
  fs::create_directories(logs() / "9");
  Child writer({LOG_WRITER, "slave", "--log-dir", logs().string(), "log", "info", "t", "so far", "hold"},
               {{"TAVMIR_LOG_SESSION_ID", "9"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(writer.wait_for_out("so far"));
  std::size_t fds_before = 0;
  for (int round = 0; round < 2; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::string json = ask("get_logs", {"9"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_NE(json.find("\"args\":\"so far\""), std::string::npos) << json;
    // The readers of a dropped session end while the writer still runs: after the first
    // round (which also sets up the runtime's timers) nothing more stays open.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (round == 0) fds_before = open_fds();
  }
  EXPECT_EQ(open_fds(), fds_before);
  writer.close_stdin();
  writer.wait();
}

TEST_F(LogServiceTest, TheAnswerIsCapped) {
  std::string big(1 << 20, 'x');
  std::string text = "{\"name\":\"main\",\"pid\":1}\n";
  for (int i = 0; i < 40; ++i) text += record(i, 3, big);
  write_file(logs() / "3" / "1-0.log", text);
  std::string json = ask("get_logs", {"3"});
  EXPECT_LE(json.size(), tavmir::process::main::runtime::actors::log::kMaxLogsAnswerBytes);
  EXPECT_GT(json.size(), 16u << 20);
  EXPECT_EQ(json.back(), ']');
  EXPECT_EQ(json.substr(json.size() - 3), "\"}]");
}

}  // namespace log_service_test
