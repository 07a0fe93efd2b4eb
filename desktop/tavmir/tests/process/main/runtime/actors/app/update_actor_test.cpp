// The update actor against a web site of the test's own on 127.0.0.1: versions compared,
// the notice it shows, the update page opened through a stand-in xdg-open, and bad answers.

#include "process/main/runtime/actors/update/actor.hpp"

#include <gtest/gtest.h>

#include "app/app_support.hpp"
#include "env_guard.hpp"
#include "process/main/runtime/actors/update/version.hpp"
#include "process/main/runtime/actors/command/launcher.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_support/http_server.hpp"
#include "tavmir_test_support/process.hpp"

namespace update_actor_test {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;
namespace update = actors::update;
using app_support::command_of;
using app_support::Lines;
using app_support::next_command;
using app_support::run;
using tavmir_store::GenericCommand;
using tavmir_test_support::HttpAnswer;
using namespace std::chrono_literals;

// Turns the answer or the error into one string, so that a single table can hold valid and invalid
// versions side by side.
std::string newer(const std::string& current, const std::string& remote) {
  try {
    return update::is_newer_version(current, remote) ? "newer" : "not newer";
  } catch (const tavmir::Error& e) {
    return "error: " + e.alternate_form();
  }
}

TEST(Versions, StrictSemanticVersionsAndTheBuildMetadataRule) {
  struct Case {
    std::string remote;
    std::string outcome;
  } cases[] = {
      {"1.0.0", "newer"},
      {"0.9.2", "not newer"},
      {"0.9.1", "not newer"},
      {"0.10.0", "newer"},
      {"1.0.0-beta.1", "newer"},
      {"0.9.2-rc.1", "not newer"},
      {"0.9.2+build.5", "newer"},
      {"1.0", "error: Invalid semantic version '1.0': expected major.minor.patch"},
      {"v0.9.3", "error: Invalid semantic version 'v0.9.3': major version is not a number"},
      {"01.0.0", "error: Invalid semantic version '01.0.0': major version has a leading zero"},
      {"1.0.0-", "error: Invalid semantic version '1.0.0-': empty or invalid pre-release identifier"},
      {"1.0.0-01", "error: Invalid semantic version '1.0.0-01': numeric pre-release identifier has a leading zero"},
  };
  // The current version stays 0.9.2. Parts are compared as numbers: 0.10.0 is newer because 10 is
  // greater than 9, though as text it would sort before. A build suffix counts too, so
  // 0.9.2+build.5 is newer than 0.9.2.
  for (const auto& c : cases) EXPECT_EQ(newer("0.9.2", c.remote), c.outcome) << c.remote;
  // Pre-release precedence, lowest first, as the standard lists it.
  const std::vector<std::string> ordered = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                            "1.0.0+1", "1.0.0+2.a", "1.0.0+10"};
  // Each neighbouring pair is compared both ways, so an order that calls two different versions
  // equal fails as well. The last three entries go beyond the standard, which ignores build
  // metadata: here 1.0.0 comes before +1, then +2.a, then +10, with 2 below 10 as numbers.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_EQ(newer(ordered[i], ordered[i + 1]), "newer") << ordered[i];
    EXPECT_EQ(newer(ordered[i + 1], ordered[i]), "not newer") << ordered[i];
  }
}

// A stand-in xdg-open on PATH that writes its argument to a file.
struct UpdateFixture {
  tavmir_test_support::TempDir tmp;
  EnvGuard env;
  tavmir_test_support::HttpServer site;
  actors::command::CommandActorHandle commands;
  actors::command::CommandReceiver sent;
  Lines lines{update::kLogTarget};
  // Empty until `start()`. `check()` dereferences it, so a test has to start the actor first.
  std::optional<update::UpdateActorHandle> handle;

  UpdateFixture() : UpdateFixture(actors::command::command_channel(16)) {}
  explicit UpdateFixture(std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> channel)
      : commands(std::move(channel.first)), sent(std::move(channel.second)) {
    // The script appends, so a page opened twice would leave two lines and fail the exact
    // comparison with `opened()`.
    tavmir_test_support::write_file(tmp / "bin" / "xdg-open",
                                    "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$FAKE_XDG_OPEN_LOG\"\n");
    // Without the execute bit the search through PATH would pass over the script.
    fs::permissions(tmp / "bin" / "xdg-open", fs::perms(0755));
    // The script's folder goes in front so that it is found before a real xdg-open; the rest of
    // PATH stays usable.
    env.set("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
    env.set("FAKE_XDG_OPEN_LOG", (tmp / "opened").string());
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }

  // The default delay of an hour keeps the start-up check out of tests that call `check()`
  // themselves. A test of the start-up check passes a short delay instead.
  update::UpdateConfig config(std::chrono::milliseconds initial_delay = 1h) {
    update::UpdateConfig c;
    c.app_version = "0.9.2";
    // The address is copied into the callback, which then needs no reference to the fixture.
    c.website = [url = site.url()] { return url; };
    c.open_url = [](const std::string& url) { actors::launcher::open_url(url); };
    c.initial_delay = initial_delay;
    // This limit shows up in the expected text "within 2 seconds"; the two have to be changed
    // together.
    c.request_timeout = 2s;
    return c;
  }
  void start(update::UpdateConfig c) {
    // Handle and configuration are coroutine parameters, so they live in the frame. The actor's
    // handle comes back through `run`.
    handle = run([](actors::command::CommandActorHandle commands,
                    update::UpdateConfig c) -> tavmir_async::Task<update::UpdateActorHandle> {
      co_return update::spawn(std::move(commands), std::move(c));
    }(commands, std::move(c)));
  }
  // Sets what the site answers from now on. It has to be called before the check that should see
  // it.
  void release(const std::string& body, unsigned status = 200) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = body;
    site.on("GET", "/current-release", answer);
  }
  void check() { run(handle->check_for_updates()); }
  std::string opened() {
    // The opener runs as a separate process, so its file is polled for up to five seconds. On a
    // timeout the empty string makes the caller's comparison fail.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      std::error_code ec;
      // The shell creates the file before it writes the line: wait for the whole line.
      if (fs::exists(tmp / "opened", ec)) {
        std::string text = tavmir_test_support::read_file(tmp / "opened");
        if (!text.empty() && text.back() == '\n') return text;
      }
      std::this_thread::sleep_for(2ms);
    }
    return "";
  }
};

// Alpha and beta are both above 0.9.2 whatever `stable` is. An actor that read the wrong channel
// would therefore show a notice in the cases that expect none.
std::string release_of(const std::string& stable) {
  return R"({"alpha":"2.0.0-alpha.1","beta":"1.5.0-beta.2","stable":")" + stable + R"("})";
}

TEST(UpdateActor, ANewerStableReleaseShowsANoticeWhoseActionOpensTheUpdatePage) {
  UpdateFixture f;
  f.release(release_of("1.0.0"));
  f.start(f.config(10ms));  // the start-up check
  auto got = next_command(f.sent);
  ASSERT_TRUE(got);
  const auto* create = got->kind.get_if<tavmir_store::CommandKind::NotificationCreate>();
  ASSERT_NE(create, nullptr);
  // `n` refers into `got`, so the second command below goes into a variable of its own; the first
  // id is still needed for the comparison.
  const auto& n = create->notification;
  EXPECT_EQ(n.title, "Update Available");
  EXPECT_EQ(n.description, "Update to get access to the latest features and improvements.");
  EXPECT_EQ(n.kind, tavmir_store::NotificationKind::Info);
  EXPECT_EQ(n.progress, std::nullopt);
  EXPECT_EQ(n.foreground, true);
  EXPECT_EQ(n.closeable, true);
  EXPECT_FALSE(n.id.empty());
  EXPECT_GT(n.created_at, 1.6e9);
  ASSERT_EQ(n.actions.size(), 1u);
  EXPECT_EQ(n.actions[0].label, "Update");
  EXPECT_EQ(n.actions[0].delete_, true);
  EXPECT_EQ(n.actions[0].close, std::nullopt);
  // Checked before the double dereference in the next line, where the first star opens the
  // optional and the second reaches the command it holds.
  ASSERT_TRUE(n.actions[0].command);
  EXPECT_EQ(**n.actions[0].command, command_of(R"({"kind":"request.update"})"));
  EXPECT_EQ(f.site.requests().at(0).target, "/current-release");
  EXPECT_NE(f.lines.first_starting("Fetched version info: "), "");
  EXPECT_EQ(f.lines.first_starting("Update available. "), "Update available. Current: 0.9.2, Remote: 1.0.0");

  // A second check notifies anew, with a new id.
  f.check();
  auto second = next_command(f.sent);
  ASSERT_TRUE(second);
  const auto* again = second->kind.get_if<tavmir_store::CommandKind::NotificationCreate>();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->notification.id, n.id);

  // No command actor runs here to carry out `request.update`, so the test calls the handle
  // directly. The page address carries the running version, taken from `app_version`.
  run(f.handle->update());
  EXPECT_EQ(f.opened(), f.site.url() + "/update?from=0.9.2\n");
}

TEST(UpdateActor, EqualOlderAndBadAnswersShowNothingAndTheNextRequestIsServed) {
  UpdateFixture f;
  f.start(f.config());
  struct Case {
    std::string name;
    std::function<void()> answer;
    std::string line;
  };
  // `line` is the beginning of the expected log line, and `answer` only prepares the site. In "no
  // beta" the stable 2.0.0 would be an update, but the missing member makes the whole answer fail.
  // "Pre-release" is below the release it leads up to, so 0.9.2-rc.1 counts as up to date.
  const std::vector<Case> cases = {
      {"equal", [&] { f.release(release_of("0.9.2")); }, "Current version is up to date. Current: 0.9.2, Remote: 0.9.2"},
      {"older", [&] { f.release(release_of("0.9.1")); }, "Current version is up to date. Current: 0.9.2, Remote: 0.9.1"},
      {"pre-release", [&] { f.release(release_of("0.9.2-rc.1")); }, "Current version is up to date. "},
      {"short", [&] { f.release(release_of("1.0")); }, "Failed to handle update request: Invalid semantic version"},
      {"v", [&] { f.release(release_of("v0.9.3")); }, "Failed to handle update request: Invalid semantic version"},
      {"no beta", [&] { f.release(R"({"alpha":"1.0.0","stable":"2.0.0"})"); }, "Failed to handle update request: "},
      {"html", [&] { f.release("<html><body>Not found</body></html>", 404); }, "Failed to handle update request: "},
      {"silent",
       [&] {
         // The site accepts the request and sends nothing, so this case lasts as long as the
         // request timeout.
         HttpAnswer silent;
         silent.silent = true;
         f.site.on("GET", "/current-release", silent);
       },
       "Failed to handle update request: The release information did not arrive within 2 seconds"},
      {"huge",
       [&] {
         // The body has no end, so the case passes only if the actor gives up on it by itself. The
         // expected line leaves the reason open.
         HttpAnswer huge;
         huge.endless = true;
         f.site.on("GET", "/current-release", huge);
       },
       "Failed to handle update request: "},
  };
  // `wait_for` counts lines from the start of the test, so each outcome needs a running total.
  // "Short" waits for the first failure and "v" for the second; with a fixed 1, "v" would be
  // satisfied by the line that "short" left.
  std::size_t failures = 0;
  std::size_t fine = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    f.check();
    const bool failing = c.line.starts_with("Failed");
    if (failing) {
      ++failures;
    } else {
      ++fine;
    }
    ASSERT_TRUE(f.lines.wait_for(failing ? "Failed to handle update request: " : "Current version is up to date. ",
                                 failing ? failures : fine));
    // The outcome has to be the last line logged, which ties it to this case and not to an earlier
    // one with the same beginning.
    auto all = f.lines.all();
    EXPECT_TRUE(all.back().starts_with(c.line)) << all.back();
  }
  // One look at the end covers all nine cases, since a notice from any of them would still be
  // waiting in the channel.
  EXPECT_FALSE(next_command(f.sent, 200ms));
  // Extra members are skipped.
  f.release(R"({"alpha":"1","beta":"1","stable":"3.0.0","channel":"x"})");
  f.check();
  EXPECT_TRUE(next_command(f.sent));
}

}  // namespace update_actor_test
