// The main road in one process under Xvfb: a real window manager with two WebKitGTK views,
// the window actor, the command actor and the store with its reducers. The pages send
// commands; the patches, history counts and snapshots come back through each window's
// follower. One window manager serves every case: a view's web process takes seconds to
// start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "process/main/runtime/actors/menu/actor.hpp"
#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/display_leaks.hpp"
#include "tavmir_test_support/web_view.hpp"
#include "tavmir_test_support/xvfb_environment.hpp"
#include "tavmir_window_host/manager.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return tavmir_test_support::kDisplayLeakSuppressions;
}

namespace tavmir::process::main::runtime::actors::window {
namespace window_actor_test {

using tavmir_test_support::find_view;
using tavmir_test_support::pump_until;
using tavmir_test_support::run_js;

using namespace std::chrono_literals;
using nlohmann::json;
using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;

void release_shared();

using tavmir_test_support::XvfbEnvironment;
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment(&release_shared));

template <typename T>
T pump_join(tavmir_async::JoinHandle<T> job) {
  pump_until([&] { return job.is_finished(); });
  return job.blocking_join();
}

// The messages the page has received so far.
json received(WebKitWebView* view) { return json::parse(run_js(view, "return JSON.stringify(window.got);")); }

struct Shared {
  std::optional<tavmir_async::Runtime> runtime;
  std::optional<tavmir_window::manager::WindowManager> manager;
  std::optional<tavmir_window::manager::WindowHandle> windows;
  std::optional<tavmir_store::manager::StoreManager> store;
  std::optional<WindowActorHandle> actor;
  std::optional<command::StopPair> commands_stop;
  std::optional<command::CommandActorHandle> commands;
  WindowId main_id = 0;
  WindowId teleprompter_id = 0;
  WebKitWebView* main_view = nullptr;
  WebKitWebView* teleprompter_view = nullptr;
  std::string failure;
};

bool shared_made = false;

WebKitWebView* view_with_root(const std::string& root) {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
    WebKitWebView* view = find_view(GTK_WIDGET(l->data));
    if (view == nullptr || webkit_web_view_is_loading(view)) continue;
    if (run_js(view, "return tavmir.root;") == root) found = view;
  }
  g_list_free(toplevels);
  return found;
}

Shared& shared() {
  static Shared s = [] {
    shared_made = true;
    Shared s;
    if (!XvfbEnvironment::reason_.empty()) {
      s.failure = XvfbEnvironment::reason_;
      return s;
    }
    try {
      auto [manager, handle] = tavmir_window::manager::WindowManager::create(false, "0.9.2");
      s.manager.emplace(std::move(manager));
      s.windows.emplace(std::move(handle));
    } catch (const std::exception& e) {
      s.failure = std::string("no display for the views: ") + e.what();
      return s;
    }
    s.runtime.emplace(tavmir_async::Runtime::multi_thread({.workers = 2}));
    s.store.emplace();
    auto [commands, receiver] = command::command_channel();
    s.commands = commands;
    auto pages = [] {
      return tavmir_window::window::WindowContent{tavmir_window::window::WindowContent::App{TAVMIR_WINDOW_PAGES}};
    };
    auto start = [&, commands = commands, receiver = std::move(receiver)]() mutable -> tavmir_async::Task<void> {
      s.commands_stop = command::spawn(command::CommandActorContext{commands, *s.store, std::nullopt, {}, {}, {}},
                                       std::move(receiver));
      s.actor = WindowActorHandle::start(*s.windows, commands, *s.store, pages);
      co_return;
    };
    pump_join(s.runtime->spawn(start()));
    s.main_id = pump_join(s.runtime->spawn(s.actor->create_main_window()));
    auto [tx, rx] = tavmir_async::oneshot::channel<WindowId>();
    auto open = WindowActorRequest{WindowActorRequest::OpenTeleprompterWindow{std::move(tx)}};
    pump_join(s.runtime->spawn(s.actor->send(std::move(open))));
    auto reply = [](tavmir_async::oneshot::Receiver<WindowId> r) -> tavmir_async::Task<WindowId> {
      co_return co_await r.recv();
    };
    s.teleprompter_id = pump_join(s.runtime->spawn(reply(std::move(rx))));
    pump_until([&] {
      s.main_view = view_with_root("main");
      s.teleprompter_view = view_with_root("teleprompter");
      return s.main_view != nullptr && s.teleprompter_view != nullptr;
    }, 60s);
    return s;
  }();
  return s;
}

void release_shared() {
  if (!shared_made) return;
  auto& s = shared();
  if (s.actor) s.actor->shutdown_token().cancel();
  if (s.commands_stop) s.commands_stop->shutdown_token.cancel();
  s.actor.reset();
  s.store.reset();
  if (s.runtime) s.runtime->shutdown(5s);
  s.windows.reset();
  s.manager.reset();
}

#define REQUIRE_VIEWS()                                                                         \
  do {                                                                                          \
    if (!shared().failure.empty()) GTEST_SKIP() << shared().failure;                            \
    ASSERT_NE(shared().main_view, nullptr) << "the main window has no page";                    \
    ASSERT_NE(shared().teleprompter_view, nullptr) << "the teleprompter window has no page";    \
  } while (0)

// A page command on project "p", as the front end writes it.
std::string page_command(const std::string& kind, std::optional<int> interaction) {
  json command{{"kind", json::parse(kind)}, {"scope", {{"kind", "Project"}, {"project_id", "p"}}}};
  if (interaction) command["interaction"] = *interaction;
  return "tavmir.ipc.send(" + command.dump() + "); return 1;";
}

std::string rename(const std::string& name) { return json{{"kind", "project.name.update"}, {"name", name}}.dump(); }

// What a page received of the project's road, from the message at `from` on: history
// counts, snapshots and the patch batches that are not the windows' own (the window
// manager's moves and resizes of the teleprompter reach the store too, at their own pace).
std::vector<std::string> road(const json& messages, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m["kind"] == "HistoryUpdate") {
      out.push_back("History(" + m["project_id"].get<std::string>() + "," + std::to_string(m["undo"].get<int>()) +
                    "," + std::to_string(m["redo"].get<int>()) + ")");
    } else if (m["kind"] == "StorePatch") {
      for (const auto& record : m["records"]) {
        // Only the renames: the project's creation is a patch or two of the store's own.
        if (!record["patch"]["kind"].contains("name")) continue;
        out.push_back("Patch:" + record["patch"]["kind"]["name"].get<std::string>());
      }
    } else {
      out.push_back(m["kind"].get<std::string>());
    }
  }
  return out;
}

// The records come one after another, none left out and none twice; the first is at most
// one past the first snapshot (those sent while it was read are in it already), and every
// snapshot holds each record sent before it.
void expect_contiguous(const json& messages) {
  std::optional<std::uint32_t> snapshot;
  std::optional<std::uint32_t> last;
  for (const auto& m : messages) {
    if (m["kind"] == "StoreSnapshot") {
      snapshot = m["snapshot"]["patch_sequence"].get<std::uint32_t>();
      if (last) {
        EXPECT_GE(*snapshot, *last) << messages.dump();
      }
    }
    if (m["kind"] != "StorePatch") continue;
    for (const auto& record : m["records"]) {
      auto sequence = record["sequence"].get<std::uint32_t>();
      ASSERT_TRUE(snapshot.has_value());
      if (last) {
        EXPECT_EQ(sequence, *last + 1) << messages.dump();
      } else {
        EXPECT_LE(sequence, *snapshot + 1) << messages.dump();
      }
      last = sequence;
    }
  }
}

json wait_road(WebKitWebView* view, std::size_t count) {
  json got;
  pump_until([&] {
    got = received(view);
    return road(got).size() >= count;
  });
  return got;
}

TEST(WindowActorMainRoad, PageCommandsUndoRedoAndStaleSnapshots) {
  REQUIRE_VIEWS();
  auto& s = shared();
  tavmir_test_log::Capture log;
  // Each page starts from the store as it was when its window opened.
  auto main_got = wait_road(s.main_view, 1);
  auto tele_got = wait_road(s.teleprompter_view, 1);
  ASSERT_EQ(main_got[0]["kind"], "StoreSnapshot");
  ASSERT_EQ(tele_got[0]["kind"], "StoreSnapshot");

  // The project exists before the pages edit it: the program's own command, which no page
  // sends (the project actor's job).
  tavmir_store::Project project;
  project.id = "p";
  project.name = "start";
  GenericCommand create;
  create.kind = CommandKind::ProjectCreate{project};
  pump_join(s.runtime->spawn(s.commands->send(create)));

  // One page at a time, so the order of the two web processes' messages is known.
  run_js(s.main_view, page_command(rename("A"), 1));
  wait_road(s.teleprompter_view, 3);
  run_js(s.teleprompter_view, page_command(rename("B"), 2));
  wait_road(s.teleprompter_view, 5);
  run_js(s.main_view, page_command(R"({"kind":"request.undo"})", std::nullopt));
  wait_road(s.teleprompter_view, 7);
  run_js(s.teleprompter_view, page_command(R"({"kind":"request.redo"})", std::nullopt));
  main_got = wait_road(s.main_view, 9);
  tele_got = wait_road(s.teleprompter_view, 9);

  // The undo brings the inverse patch back ("A"), the redo the name again ("B").
  const std::vector<std::string> expected{"StoreSnapshot",  "History(p,1,0)", "Patch:A",
                                          "History(p,2,0)", "Patch:B",       "Patch:A",        "History(p,1,1)",
                                          "Patch:B",        "History(p,2,0)"};
  EXPECT_EQ(road(main_got), expected);
  EXPECT_EQ(road(tele_got), expected);
  expect_contiguous(main_got);
  expect_contiguous(tele_got);

  // A stale report brings one snapshot to that window only.
  const std::size_t main_mark = main_got.size();
  const std::size_t tele_mark = tele_got.size();
  run_js(s.teleprompter_view,
         R"(window.ipc.postMessage(JSON.stringify({type: "control", message: {type: "stale-snapshot"}})); return 1;)");
  tele_got = wait_road(s.teleprompter_view, 10);
  run_js(s.main_view, page_command(rename("C"), 3));
  main_got = wait_road(s.main_view, 11);
  tele_got = wait_road(s.teleprompter_view, 12);
  EXPECT_EQ(road(main_got, main_mark), (std::vector<std::string>{"History(p,3,0)", "Patch:C"}));
  EXPECT_EQ(road(tele_got, tele_mark), (std::vector<std::string>{"StoreSnapshot", "History(p,3,0)", "Patch:C"}));
  expect_contiguous(main_got);
  expect_contiguous(tele_got);

  // Closing the teleprompter ends its follower only: the main page goes on.
  pump_join(s.runtime->spawn(s.actor->send(WindowActorRequest{WindowActorRequest::CloseTeleprompterWindow{}})));
  const std::string closed = "Window closed: " + std::to_string(s.teleprompter_id) + ", exiting...";
  auto has_line = [&](const std::string& line) {
    for (const auto& m : log.messages()) {
      if (m == line) return true;
    }
    return false;
  };
  EXPECT_TRUE(pump_until([&] { return has_line(closed); })) << "the teleprompter's follower did not end";
  s.teleprompter_view = nullptr;
  run_js(s.main_view, page_command(rename("D"), 4));
  main_got = wait_road(s.main_view, 13);
  EXPECT_EQ(road(main_got, main_mark), (std::vector<std::string>{"History(p,3,0)", "Patch:C", "History(p,4,0)",
                                                                 "Patch:D"}));
  expect_contiguous(main_got);
  EXPECT_FALSE(has_line("Window closed: " + std::to_string(s.main_id) + ", exiting..."));
}

// The font sizes of the store's updates, in the order the store applied them, until `count`
// came or the subscription lost some.
tavmir_async::Task<void> collect_font_sizes(tavmir_store::manager::UpdateReceiver updates, std::size_t count,
                                            std::shared_ptr<std::vector<double>> sizes,
                                            std::shared_ptr<std::atomic<bool>> done) {
  try {
    while (sizes->size() < count) {
      auto update = co_await updates.recv();
      const auto* records = update.patch_records();
      if (records == nullptr) continue;
      for (const auto& record : *records) {
        const auto* patch = std::get_if<tavmir_store::PatchKind::Teleprompter>(&record.patch->kind.value);
        if (patch != nullptr && patch->value->font_size) sizes->push_back(*patch->value->font_size);
      }
    }
  } catch (const std::exception&) {
    // Lost updates: the sizes stop short and the test says so.
  }
  done->store(true);
}

// A page that sends faster than the store applies loses nothing: every command of a burst of
// 100 000 is applied, in the order the page sent them.
TEST(WindowActorMainRoad, EveryCommandOfABurstIsAppliedInOrder) {
  if (!shared().failure.empty()) GTEST_SKIP() << shared().failure;
  auto& s = shared();
  ASSERT_NE(s.main_view, nullptr);
  constexpr std::size_t kCount = 100000;
  auto sizes = std::make_shared<std::vector<double>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  s.runtime->spawn(collect_font_sizes(s.store->subscribe(), kCount, sizes, done)).detach();
  run_js(s.main_view, "for (let i = 1; i <= " + std::to_string(kCount) +
                          "; ++i) tavmir.ipc.send({kind: {kind: 'teleprompter.font_size.update', font_size: i}});"
                          " return 1;");
  ASSERT_TRUE(pump_until([&] { return done->load(); }, 120s));
  ASSERT_EQ(sizes->size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    if ((*sizes)[i] != static_cast<double>(i + 1)) {
      ADD_FAILURE() << "command " << i + 1 << " was applied as " << (*sizes)[i];
      break;
    }
  }
}

// A page's shortcut reaches the menu actor as a click on the application menu's item and
// runs its command: Ctrl+Shift+Z is "Redo" of the project on screen.
TEST(WindowActorMainRoad, APageShortcutRunsTheApplicationMenusCommand) {
  if (!shared().failure.empty()) GTEST_SKIP() << shared().failure;
  ASSERT_NE(shared().main_view, nullptr) << "the main window has no page";
  auto& s = shared();
  std::optional<menu::MenuActorHandle> menu_actor;
  auto start_menu = [&]() -> tavmir_async::Task<void> {
    menu_actor = menu::spawn(*s.store, *s.actor, *s.commands);
    co_return;
  };
  pump_join(s.runtime->spawn(start_menu()));
  // What the page received before (a burst, maybe) is not this test's: start afresh.
  run_js(s.main_view, "window.got = []; return 1;");
  const std::size_t mark = 0;
  tavmir_store::Project project;
  project.id = "q";
  project.name = "first";
  GenericCommand create;
  create.kind = CommandKind::ProjectCreate{project};
  pump_join(s.runtime->spawn(s.commands->send(create)));
  run_js(s.main_view,
         R"(tavmir.ipc.send({"kind": {"kind": "app.active_screen.update", "screen": {"kind": "Project", "id": "q"}}}); return 1;)");
  auto on_q = [](const std::string& kind) {
    json command{{"kind", json::parse(kind)}, {"scope", {{"kind", "Project"}, {"project_id", "q"}}}};
    return command;
  };
  json renamed = on_q(rename("second"));
  renamed["interaction"] = 9;
  run_js(s.main_view, "tavmir.ipc.send(" + renamed.dump() + "); return 1;");
  run_js(s.main_view, "tavmir.ipc.send(" + on_q(R"({"kind":"request.undo"})").dump() + "); return 1;");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : road(received(s.main_view), mark)) {
      if (entry.starts_with("Patch:")) out.push_back(entry);
    }
    return out;
  };
  ASSERT_TRUE(pump_until([&] { return names().size() >= 2; })) << received(s.main_view).dump();
  // The menu reaches the window layer a moment after the screen changed: press until the
  // redo comes back (once the redo history is empty, a press changes nothing).
  run_js(s.main_view, "tavmir.shortcut.register(); return 1;");
  bool redone = false;
  for (int i = 0; i < 20 && !redone; ++i) {
    run_js(s.main_view,
           "window.dispatchEvent(new KeyboardEvent('keyup', {code: 'KeyZ', ctrlKey: true, shiftKey: true})); return 1;");
    redone = pump_until([&] { return names().size() >= 3; }, 300ms);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Patch:second", "Patch:first", "Patch:second"}));
  menu_actor.reset();
}

}  // namespace window_actor_test
}  // namespace tavmir::process::main::runtime::actors::window
