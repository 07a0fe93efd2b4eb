// Signing in through the real executable: a page of the "dev" front end sends the sign-in
// token, the account actor signs in at a web API of the test's own and the page's store
// shows the user; started again, the stored session shows Offline until the service
// confirms it. The session lives in a private keyring, never in "account.db" or the logs.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dev_ui.hpp"
#include "exe_display.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/http_server.hpp"
#include "tavmir_test_support/keyring.hpp"

namespace account_exe_test {

using namespace exe_display;
using json = nlohmann::json;
using tavmir_test_support::HttpAnswer;
using tavmir_test_support::HttpRequest;

const std::string kToken = "e2e-t0ken-value";
const std::string kSession = "e2e-S3SSION-value";

// The account states the page's store went through ("LoggedIn u1"), without repeats.
std::vector<std::string> account_states(const std::vector<json>& messages) {
  std::vector<std::string> seen;
  dev_ui::replay(messages, [&](const tavmir_store::store::Store& store, bool) {
    const auto& account = store.root.account;
    std::string state = account.status == tavmir_store::AccountStatus::LoggedIn  ? "LoggedIn"
                        : account.status == tavmir_store::AccountStatus::Offline ? "Offline"
                                                                                 : "LoggedOut";
    state += " " + account.account_id.value_or("-") + " " + account.email.value_or("-");
    if (seen.empty() || seen.back() != state) seen.push_back(state);
  });
  return seen;
}

// Every file under `dir`, read whole.
std::string all_files(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out += tavmir_test_support::read_file(it->path());
  }
  return out;
}

class AccountExeTest : public MainRuntimeTest {
 protected:
  void SetUp() override {
    MainRuntimeTest::SetUp();
    if (IsSkipped()) return;
    if (!server_.error().empty()) GTEST_SKIP() << server_.error();
    ASSERT_TRUE(keyring_.address()) << keyring_.reason();
    api_.on("POST", "/auth/token-login", HttpAnswer{200, {{"Set-Cookie", "uumxvv-qcaea-xvdtwwt=" + kSession + "; Path=/"}}, ""});
    api_.on("GET", "/protected/user/me", [this](const HttpRequest&) {
      std::unique_lock lock(gate_mutex_);
      gate_.wait_for(lock, 60s, [this] { return open_; });
      return HttpAnswer{200, {}, R"({"id":"u1","email":"me@example.org","picture_url":null})"};
    });
  }
  void TearDown() override { open_gate(true); }

  void open_gate(bool open) {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = open;
    }
    gate_.notify_all();
  }

  tavmir_test_support::EnvChanges app_env() const {
    auto e = display_env();
    e["TAVMIR_API_BASE_URL"] = api_.url();
    e["DBUS_SESSION_BUS_ADDRESS"] = *keyring_.address();
    return e;
  }

  // Waits while the child runs until the page's account states satisfy `until` (60 s).
  bool watch(tavmir_test_support::Child& child, const std::function<bool(const std::vector<std::string>&)>& until) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      child.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
      if (ended(child.pid())) return false;
      const auto messages = server_.messages();
      if (!messages.empty() && until(account_states(messages))) return true;
    }
    return false;
  }

  void close_main_window(tavmir_test_support::Child& child) {
    const std::string display = *XvfbEnvironment::display();
    auto windows = main_windows(display);
    ASSERT_EQ(windows.size(), 1u) << child.out() << child.err();
    request_close(display, windows.front());
    for (auto until = std::chrono::steady_clock::now() + 30s; !ended(child.pid()) && std::chrono::steady_clock::now() < until;) {
      child.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    }
    ASSERT_TRUE(ended(child.pid())) << child.out() << child.err();
    EXPECT_EQ(child.wait().exit_code, 0);
  }

  dev_ui::DevServer server_;
  tavmir_test_support::PrivateKeyring keyring_;
  tavmir_test_support::HttpServer api_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool open_ = true;
};

TEST_F(AccountExeTest, ASignInShowsTheUserAndARestartConfirmsTheStoredSession) {
  std::vector<std::string> states;
  const auto data = tmp_ / "home" / ".local" / "share" / "tavmir";
  {
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, app_env());
    ASSERT_TRUE(watch(app, [](const auto&) { return true; })) << app.out() << app.err();
    server_.queue({{"kind", {{"kind", "request.account.authorize"}, {"token", kToken}}}});
    EXPECT_TRUE(watch(app, [&](const auto& seen) {
      states = seen;
      return seen.back() == "LoggedIn u1 me@example.org";
    })) << ::testing::PrintToString(states) << app.out() << app.err();
    // The page is told before the user is stored: the program is closed once it is.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         all_files(data).find("me@example.org") == std::string::npos && std::chrono::steady_clock::now() < end;) {
      app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    }
    close_main_window(app);
  }
  const auto requests = api_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/auth/token-login");
  EXPECT_EQ(requests[0].body, R"({"token":")" + kToken + R"("})");
  EXPECT_EQ(*requests[1].header("Cookie"), "uumxvv-qcaea-xvdtwwt=" + kSession);

  // Neither the session nor the token is written anywhere in the application's folder.
  ASSERT_TRUE(fs::exists(data / "account.db"));
  const std::string written = all_files(data);
  EXPECT_EQ(written.find(kSession), std::string::npos);
  EXPECT_EQ(written.find(kToken), std::string::npos);
  EXPECT_NE(written.find("me@example.org"), std::string::npos);

  // Started again: Offline with the stored user until the service answers.
  open_gate(false);
  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, app_env());
  EXPECT_TRUE(watch(app, [&](const auto& seen) {
    states = seen;
    return seen.back() == "Offline u1 me@example.org";
  })) << ::testing::PrintToString(states) << app.out() << app.err();
  open_gate(true);
  EXPECT_TRUE(watch(app, [&](const auto& seen) {
    states = seen;
    return seen.back() == "LoggedIn u1 me@example.org";
  })) << ::testing::PrintToString(states) << app.out() << app.err();
  close_main_window(app);
  EXPECT_EQ(*api_.requests().back().header("Cookie"), "uumxvv-qcaea-xvdtwwt=" + kSession);
}

}  // namespace account_exe_test
