// Effects of the command actor started through its dispatch, with a queue of the test's
// own in place of the actor's: what they send, what they launch and what they log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/launcher.hpp"
#include "store_support.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace actors = tavmir::process::main::runtime::actors;
namespace command = actors::command;
namespace fs = std::filesystem;
using namespace store_test;
using namespace std::chrono_literals;

const std::string kTarget = "tavmir::process::main::runtime::actors::command";

// Restores the environment variables it changed.
class Env {
 public:
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The dispatch over a store with the test reducer; what effects send lands in `sent`.
struct Effects {
  manager::StoreManager store = test_manager();
  std::pair<command::CommandActorHandle, command::CommandReceiver> channel = command::command_channel(64);
  command::CommandActorContext context = make_context();
  tavmir_test_log::Capture log;

  command::CommandActorContext make_context() {
    return command::CommandActorContext{channel.first, store, std::nullopt, {}, {}, std::nullopt, std::nullopt};
  }

  // Starts the request's effect as the actor's pre-store step does.
  void dispatch(const GenericCommand& c) {
    run([](const command::CommandActorContext& ctx, const GenericCommand& c) -> tavmir_async::Task<void> {
      EXPECT_TRUE(command::dispatch_effect(ctx, c));
      co_return;
    }(context, c));
  }

  // The next command an effect sent (at most 5 s).
  GenericCommand next() {
    return run([](command::CommandReceiver& rx) -> tavmir_async::Task<GenericCommand> {
      auto c = co_await tavmir_async::timeout(5s, rx.recv());
      if (!c) throw tavmir::Error("command queue closed");
      co_return std::move(*c);
    }(channel.second));
  }
  bool nothing_sent() { return channel.second.try_recv() == std::nullopt; }

  // This module's error lines, once `count` have come (at most 5 s).
  std::vector<std::string> errors(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> out;
    for (;;) {
      out.clear();
      for (const auto& line : log.records()) {
        if (line.target == kTarget && line.level == tavmir_log::Level::Error) out.push_back(line.message);
      }
      if (out.size() >= count || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(1ms);
    }
  }

  void apply(GenericCommand c) { run(store.apply_command(std::move(c))); }
};

GenericCommand of_json(const std::string& kind_json, std::optional<Scope> scope = std::nullopt,
                       std::optional<std::uint32_t> interaction = std::nullopt) {
  GenericCommand c = store_test::command(kind_json, std::move(scope));
  c.interaction = interaction;
  return c;
}

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// ---------------------------------------------------------------- shell

// A stand-in xdg-open on PATH that writes each argument, then a line "--", to a file,
// and a session without a file manager on the bus.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavmir_test_support::write_file(tmp_ / "bin" / "xdg-open",
                                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_XDG_OPEN_LOG\"; done\n"
                                    "printf -- '--\\n' >> \"$FAKE_XDG_OPEN_LOG\"\nexit ${FAKE_XDG_OPEN_STATUS:-0}\n");
    fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms(0755));
    env_.set("PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_XDG_OPEN_LOG", (tmp_ / "launched").string());
    env_.set("FAKE_XDG_OPEN_STATUS", "0");
    env_.set("XDG_RUNTIME_DIR", tmp_.path().string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    fs::create_directories(tmp_ / "folder");
    tavmir_test_support::write_file(tmp_ / "folder" / "take.mp4", "x");
  }
  std::string launched() {
    std::error_code ec;
    return fs::exists(tmp_ / "launched", ec) ? tavmir_test_support::read_file(tmp_ / "launched") : "";
  }
  // Waits until the launcher has been run `count` times.
  std::string launched(int count) {
    auto until = std::chrono::steady_clock::now() + 5s;
    std::string text = launched();
    auto runs = [&] {
      int n = 0;
      for (std::size_t p = 0; (p = text.find("--\n", p)) != std::string::npos; p += 3) ++n;
      return n;
    };
    while (runs() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      text = launched();
    }
    return text;
  }

  tavmir_test_support::TempDir tmp_;
  Env env_;
};

TEST(Launcher, OnlyWebAndMailAddressesMayBeOpened) {
  struct Case {
    std::string url;
    bool openable;
  };
  const std::vector<Case> cases = {
      {"https://example.test/x?y=1", true},
      {"http://example.test", true},
      {"HTTPS://example.test", true},
      {"mailto:someone@example.test?subject=hi", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tavmir://open?x", false},
      {"tavmir-dev://open?x", false},
      {"/usr/share/applications/x.desktop", false},
      {"x.desktop", false},
      {" https://example.test", false},
      {"https", false},
      {"", false},
      {std::string("https://a\0b", 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(actors::launcher::is_openable_url(c.url), c.openable) << quoted(c.url);
}

TEST_F(ShellTest, OpenUrlHandsAWebAddressOverByteForByteAndRefusesOtherSchemes) {
  Effects fx;
  const std::string url = "https://example.test/p?a=1&b=$(id)`x` \"q\"";
  fx.dispatch(of_json(R"({"kind":"request.open_url","url":)" + quoted(url) + "}"));
  EXPECT_EQ(launched(1), url + "\n--\n");
  const std::string mail = "mailto:someone@example.test";
  fx.dispatch(of_json(R"({"kind":"request.open_url","url":)" + quoted(mail) + "}"));
  EXPECT_EQ(launched(2), url + "\n--\n" + mail + "\n--\n");

  for (const std::string refused : {"file:///etc/passwd", "javascript:alert(1)", "tavmir://login", "tavmir-dev://x"}) {
    fx.dispatch(of_json(R"({"kind":"request.open_url","url":)" + quoted(refused) + "}"));
  }
  env_.set("FAKE_XDG_OPEN_STATUS", "1");
  fx.dispatch(of_json(R"({"kind":"request.open_url","url":"https://example.test/fails"})"));
  auto errors = fx.errors(5);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Failed to dispatch command: Failed to open URL",
                        "Failed to dispatch command: Refused to open a URL of scheme 'file'",
                        "Failed to dispatch command: Refused to open a URL of scheme 'javascript'",
                        "Failed to dispatch command: Refused to open a URL of scheme 'tavmir'",
                        "Failed to dispatch command: Refused to open a URL of scheme 'tavmir-dev'",
                    }));
  EXPECT_EQ(launched(3), url + "\n--\n" + mail + "\n--\nhttps://example.test/fails\n--\n");
  EXPECT_TRUE(fx.nothing_sent());
}

TEST_F(ShellTest, FoldersAreShownAndFilesOnlyRevealed) {
  Effects fx;
  const auto folder = fs::canonical(tmp_ / "folder");
  fx.dispatch(of_json(R"({"kind":"request.open_folder","path":)" + quoted((tmp_ / "folder").string()) + "}"));
  EXPECT_EQ(launched(1), folder.string() + "\n--\n");
  // Without a file manager that can select, the file's folder is shown, never the file.
  fx.dispatch(of_json(R"({"kind":"request.open_file_in_folder","path":)" +
                      quoted((tmp_ / "folder" / "take.mp4").string()) + "}"));
  EXPECT_EQ(launched(2), folder.string() + "\n--\n" + folder.string() + "\n--\n");

  fx.dispatch(of_json(R"({"kind":"request.open_folder","path":)" +
                      quoted((tmp_ / "folder" / "take.mp4").string()) + "}"));
  fx.dispatch(of_json(R"({"kind":"request.open_file_in_folder","path":)" + quoted((tmp_ / "gone.mp4").string()) +
                      "}"));
  auto errors = fx.errors(2);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to dispatch command: Failed to open file in folder",
                                              "Failed to dispatch command: Failed to open folder"}));
  env_.set("FAKE_XDG_OPEN_STATUS", "2");
  fx.dispatch(of_json(R"({"kind":"request.open_folder","path":)" + quoted((tmp_ / "folder").string()) + "}"));
  EXPECT_EQ(fx.errors(3).size(), 3u);
  EXPECT_EQ(launched(3), folder.string() + "\n--\n" + folder.string() + "\n--\n" + folder.string() + "\n--\n");
}

TEST(DeepLink, TheLinkGoesToTheDeepLinkActorOrFailsWithoutIt) {
  Effects fx;
  const std::string link = "tavmir://auth?token=abc";
  fx.dispatch(of_json(R"({"kind":"request.deep_link.open","url":)" + quoted(link) + "}"));
  EXPECT_EQ(fx.errors(1),
            (std::vector<std::string>{"Failed to dispatch command: The effect of 'request.deep_link.open' is not "
                                      "available yet"}));

  auto [tx, rx] = tavmir_async::mpsc::channel<actors::PlaceholderRequest>(8);
  fx.context.deep_link.emplace("deep link", tx);
  fx.dispatch(of_json(R"({"kind":"request.deep_link.open","url":)" + quoted(link) + "}"));
  auto got = run([](tavmir_async::mpsc::Receiver<actors::PlaceholderRequest>& rx)
                     -> tavmir_async::Task<std::optional<actors::PlaceholderRequest>> {
    co_return co_await tavmir_async::timeout(5s, rx.recv());
  }(rx));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, link);
}

// ---------------------------------------------------------------- scenes and tools

GenericCommand screen(const std::string& json) { return of_json(R"({"kind":"app.active_screen.update","screen":)" + json + "}"); }

TEST(ActiveTool, SelectsTheToolForTheProjectOnScreenOnceThereIsOne) {
  Effects fx;
  // A scope of another project is not looked at: the screen decides.
  fx.apply(screen(R"({"kind":"Project","id":"p1"})"));
  fx.dispatch(of_json(R"({"kind":"request.project.active_tool.update","tool":{"kind":"Record"}})",
                      project_scope("other"), 4));
  GenericCommand expected = of_json(R"({"kind":"select.active_project_tool","tool":{"kind":"Record"}})",
                                    project_scope("p1"));
  EXPECT_EQ(fx.next(), expected);

  // Loading: nothing until the project is shown.
  fx.apply(screen(R"({"kind":"ProjectLoading","session_id":"s"})"));
  fx.dispatch(of_json(R"({"kind":"request.project.active_tool.update","tool":{"kind":"Edit"}})"));
  fx.apply(screen(R"({"kind":"Project","id":"p2"})"));
  expected = of_json(R"({"kind":"select.active_project_tool","tool":{"kind":"Edit"}})", project_scope("p2"));
  EXPECT_EQ(fx.next(), expected);
  EXPECT_TRUE(fx.errors(0).empty());
}

TEST(SceneRelays, SplitAndMergeKeepScopeAndInteractionAndDropTheRest) {
  Effects fx;
  const Scope scene = Scope::Scene{SceneScope{"p", "s"}};
  struct Case {
    std::string request;
    std::string relayed;
    std::optional<Scope> scope;
    std::optional<std::uint32_t> interaction;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"request.project.scene.split","position":-5})", R"({"kind":"project.scene.split","position":-5})",
       scene, 7},
      {R"({"kind":"request.project.scene.split","position":12})", R"({"kind":"project.scene.split","position":12})",
       std::nullopt, std::nullopt},
      {R"({"kind":"request.project.scene.merge_with_previous"})", R"({"kind":"project.scene.merge_with_previous"})",
       scene, 9},
      {R"({"kind":"request.project.scene.merge_with_previous"})", R"({"kind":"project.scene.merge_with_previous"})",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    GenericCommand request = of_json(c.request, c.scope, c.interaction);
    request.transaction = 3;
    request.source_window = 2;
    fx.dispatch(request);
    EXPECT_EQ(fx.next(), of_json(c.relayed, c.scope, c.interaction)) << c.request;
  }
  EXPECT_TRUE(fx.nothing_sent());
}

TEST(ContextMenu, GoesToTheMenuActorOrFailsWithoutIt) {
  Effects fx;
  GenericCommand show = of_json(R"({"kind":"request.context_menu.show","menu":{"items":[]}})");
  show.source_window = 3;
  fx.dispatch(show);
  EXPECT_EQ(fx.errors(1), (std::vector<std::string>{"Failed to dispatch command: The effect of "
                                                    "'request.context_menu.show' is not available yet"}));
  auto [tx, rx] = tavmir_async::mpsc::channel<actors::PlaceholderRequest>(8);
  fx.context.menu.emplace("menu", tx);
  fx.dispatch(show);
  auto got = run([](tavmir_async::mpsc::Receiver<actors::PlaceholderRequest>& rx)
                     -> tavmir_async::Task<std::optional<actors::PlaceholderRequest>> {
    co_return co_await tavmir_async::timeout(5s, rx.recv());
  }(rx));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "show_context_menu(window 3)");
}

}  // namespace
