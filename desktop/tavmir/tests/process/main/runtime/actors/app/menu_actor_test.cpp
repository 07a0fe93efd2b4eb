// The menu actor over a real store: the application menu per active screen, what reaches
// the window actor's queue, and clicks turned back into commands.

#include "process/main/runtime/actors/menu/actor.hpp"

#include <gtest/gtest.h>

#include "app/app_support.hpp"
#include "tavmir_serde/debug.hpp"

namespace menu_actor_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace menu = actors::menu;
namespace window = actors::window;
using app_support::command_of;
using app_support::Lines;
using app_support::next_command;
using app_support::run;
using tavmir_store::GenericCommand;
using tavmir_store::MenuItem;
using namespace std::chrono_literals;

// Lists one level only: a submenu appears by its own label and its rows are left out. Separators
// show as "-" so that their places can be compared too.
std::vector<std::string> labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::visit(
        [&](const auto& i) {
          using T = std::decay_t<decltype(i)>;
          // The choice is made at compile time, because the other branch reads a label and would
          // not compile for a type without one.
          if constexpr (std::is_same_v<T, MenuItem::Separator>) {
            out.push_back("-");
          } else {
            out.push_back(i.label);
          }
        },
        item.value);
  }
  return out;
}

// A wrong index or an entry that is no submenu throws and fails the test. The reference points
// into menu, which must outlive it.
const std::vector<MenuItem>& submenu_items(const std::vector<MenuItem>& menu, std::size_t at) {
  return std::get<MenuItem::Submenu>(menu.at(at).value).items;
}

// Searches depth first, so a row is found however deep it sits. Checkboxes, builtins and
// separators are passed over even when their id matches. The pointer is into items and dies with
// them; null means not found.
const MenuItem::Item* find_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (const auto* i = std::get_if<MenuItem::Item>(&item.value); i && i->id == id) return i;
    if (const auto* s = std::get_if<MenuItem::Submenu>(&item.value)) {
      if (const auto* found = find_item(s->items, id)) return found;
    }
  }
  return nullptr;
}

// An empty text leaves the active screen as a new Root has it, which stands for the time before a
// screen is chosen.
tavmir_store::Root root_on(const std::string& screen_json) {
  tavmir_store::Root root;
  if (!screen_json.empty()) {
    root.app.active_screen = tavmir_serde::json_reader::from_str<tavmir_store::ActiveScreen>(screen_json);
  }
  return root;
}

TEST(AppMenu, RowsFollowTheActiveScreen) {
  const std::vector<std::string> none = {"", R"({"kind":"NewProject"})", R"({"kind":"ProjectLoading","session_id":"s"})",
                                         R"({"kind":"Settings"})"};
  // None of these screens has an open project. ProjectLoading counts among them although it names
  // a session, so the project rows appear only once the project itself is on screen.
  for (const auto& screen : none) {
    auto built = menu::build_app_menu(root_on(screen));
    EXPECT_EQ(labels(built), (std::vector<std::string>{"File", "Edit", "View", "Help"}));
    EXPECT_EQ(labels(submenu_items(built, 0)), (std::vector<std::string>{"New Project"})) << screen;
    EXPECT_EQ(labels(submenu_items(built, 1)), (std::vector<std::string>{"Cut", "Copy", "Paste", "-", "Preferences..."}));
    EXPECT_EQ(labels(submenu_items(built, 2)), (std::vector<std::string>{"Open Teleprompter"}));
    EXPECT_EQ(labels(submenu_items(built, 3)), (std::vector<std::string>{"Send Feedback", "Report Issue", "-",
                                                                         "View logs", "-", "Check for updates..."}));
  }

  auto built = menu::build_app_menu(root_on(R"({"kind":"Project","id":"P"})"));
  EXPECT_EQ(labels(submenu_items(built, 0)),
            (std::vector<std::string>{"New Project", "-", "Duplicate Project", "-", "Export", "-", "Delete Project",
                                      "Close Project"}));
  EXPECT_EQ(labels(submenu_items(built, 1)), (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "-",
                                                                       "Delete all takes", "-", "Preferences..."}));
  // The screen names its project as "id", the scope as "project_id". command_of moves the scope
  // out of the JSON into the command's own field, so the rows below check both the kind and the
  // project it applies to.
  const std::string p = R"({"kind":"Project","project_id":"P"})";
  struct Row {
    std::string id;
    std::string command;
  } rows[] = {
      {"new_project", R"({"kind":"app.active_screen.update","screen":{"kind":"NewProject"}})"},
      {"duplicate_project", R"({"kind":"request.project.duplicate","project_path":null,"project_id":"P"})"},
      {"export_video", R"({"kind":"request.project.export_video","scope":)" + p + "}"},
      {"export_recordings", R"({"kind":"request.project.export_recordings_dialog.open","scope":)" + p + "}"},
      {"export_timeline", R"({"kind":"request.project.export_timeline_dialog.open","scope":)" + p + "}"},
      {"delete_project", R"({"kind":"request.project.delete","project_id":"P","project_path":null})"},
      {"close_project", R"({"kind":"request.project.close","scope":)" + p + "}"},
      {"undo", R"({"kind":"request.undo","scope":)" + p + "}"},
      {"redo", R"({"kind":"request.redo","scope":)" + p + "}"},
      {"delete_project_takes",
       R"({"kind":"request.project.contents.delete","delete_medias":true,"delete_takes":true,"scope":)" + p + "}"},
      {"preferences", R"({"kind":"app.active_screen.update","screen":{"kind":"Settings"}})"},
      {"open_teleprompter_view", R"({"kind":"request.teleprompter_window.open"})"},
      {"send_feedback", R"({"kind":"feedback_reporting.dialog.open","initial_kind":{"kind":"Idea"}})"},
      {"report_issue", R"({"kind":"feedback_reporting.dialog.open","initial_kind":{"kind":"Bug"}})"},
      {"open_logs_dialog", R"({"kind":"logs_dialog.open","session_id":null})"},
      {"check_for_updates", R"({"kind":"request.check_for_updates"})"},
  };
  // Duplicate and delete carry the project in the command itself, with a null path; the other
  // project rows carry it as scope; the rest name no project. A mix-up of these forms fails here
  // under the row's id.
  for (const auto& row : rows) {
    const auto* item = find_item(built, row.id);
    ASSERT_NE(item, nullptr) << row.id;
    EXPECT_EQ(*item->command, command_of(row.command)) << row.id;
  }
  // A reference into built, so built must stay alive to the end of the test.
  const auto& redo = find_item(built, "redo")->accelerator;
  ASSERT_TRUE(redo);
  EXPECT_EQ(redo->key, "KeyZ");
  EXPECT_EQ(redo->shift, true);
  EXPECT_EQ(redo->cmd_or_control, true);
  // The shortcut uses the one flag that means Command or Control by platform; the separate control
  // and meta flags must stay off. Undo differs from redo by the missing shift.
  EXPECT_FALSE(redo->control || redo->alt || redo->meta);
  EXPECT_FALSE(find_item(built, "undo")->accelerator->shift);
}

TEST(AppMenu, ConversionKeepsTheLaterCommandOfAnIdAndRegistersNoBuiltin) {
  // The id "x" stands at the top level and again inside the submenu, with different commands, to
  // show which of the two the registry keeps.
  std::vector<MenuItem> items = {
      MenuItem::Item{"x", "First", true, true, false, command_of(R"({"kind":"request.undo"})"), std::nullopt},
      MenuItem::Submenu{"Sub", true, true, true,
                        {MenuItem::Checkbox{"x", "<b>Second</b>", false, true, false, true,
                                            command_of(R"({"kind":"request.redo"})"), std::nullopt},
                         MenuItem::Builtin{"Copy", true, true, true, tavmir_store::BuiltinMenuItem::Copy}}},
      MenuItem::Separator{false, true},
  };
  auto [converted, registry] = menu::to_window_menu_items(items);
  ASSERT_EQ(converted.size(), 3u);
  // Three entries could have been registered at most by id, but the two "x" share one slot, and
  // the builtin and the separator have no command to register. Going down in order, the checkbox
  // comes last and its redo wins.
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.at("x"), command_of(R"({"kind":"request.redo"})"));
  const auto& sub = std::get<tavmir_window::menu::WindowMenuItem::Submenu>(converted[1].value);
  const auto& box = std::get<tavmir_window::menu::WindowMenuItem::Checkbox>(sub.items.at(0).value);
  EXPECT_EQ(box.label, "<b>Second</b>");  // text, as the page gave it
  EXPECT_TRUE(box.checked);
  EXPECT_FALSE(box.enabled);
  EXPECT_TRUE(std::holds_alternative<tavmir_window::menu::WindowMenuItem::Builtin>(sub.items.at(1).value));
  // The separator keeps its two flags through the conversion, false and true as given.
  EXPECT_EQ(converted[2], (tavmir_window::menu::WindowMenuItem{tavmir_window::menu::WindowMenuItem::Separator{false, true}}));
}

// A menu actor over a real store, the window actor's queue and events in the test's hands.
struct MenuFixture {
  tavmir_store::manager::StoreManager store;
  // Optional, because they are filled in the constructor's body, and because a test resets sent or
  // window_rx to play an actor that has gone away.
  std::optional<actors::command::CommandActorHandle> commands;
  std::optional<actors::command::CommandReceiver> sent;
  std::optional<tavmir_async::mpsc::Receiver<window::WindowActorRequest>> window_rx;
  tavmir_async::broadcast::Sender<window::WindowActorEvent> events{32};
  std::optional<menu::MenuActorHandle> handle;
  Lines lines{menu::kLogTarget};

  // The window queue's size is a parameter so that a test can fill it and hold the menu actor in
  // its send.
  explicit MenuFixture(std::size_t window_capacity = 8) {
    auto [c, s] = actors::command::command_channel(64);
    commands.emplace(std::move(c));
    sent.emplace(std::move(s));
    auto [wtx, wrx] = tavmir_async::mpsc::channel<window::WindowActorRequest>(window_capacity);
    window_rx.emplace(std::move(wrx));
    // The handle gets the fixture's own events sender, which is how click() reaches the actor.
    window::WindowActorHandle window(std::move(wtx), events, window::StopPair{});
    // The fixture goes in as a pointer parameter; run blocks until spawn has returned, so the
    // pointer stays good for the whole task. The command handle is copied and the fixture keeps
    // its own.
    handle = run([](MenuFixture* f, window::WindowActorHandle w) -> tavmir_async::Task<menu::MenuActorHandle> {
      co_return menu::spawn(f->store, std::move(w), *f->commands);
    }(this, std::move(window)));
  }

  // Returns once the store has taken the command. The menu actor reacts later on its own, so a
  // test has to wait for the effect.
  void apply(const std::string& json) { run(store.apply_command(command_of(json))); }
  void screen(const std::string& json) { apply(R"({"kind":"app.active_screen.update","screen":)" + json + "}"); }
  std::optional<window::WindowActorRequest> window_request(std::chrono::milliseconds limit = 5000ms) {
    return app_support::recv_within(*window_rx, limit);
  }
  // Takes one request off the queue. No request in time, or one of another kind, gives an empty
  // menu, which the size check on the first menu turns into a failure.
  tavmir_window::menu::MenuItems app_menu() {
    auto got = window_request();
    if (!got) return {};
    const auto* update = std::get_if<window::WindowActorRequest::UpdateAppMenu>(&got->value);
    return update != nullptr ? *update->items : tavmir_window::menu::MenuItems{};
  }
  // Sent on a broadcast without waiting for the actor, so clicks can pile up and lag when it is
  // busy.
  void click(const std::string& id) { events.send(window::WindowActorEvent{window::WindowActorEvent::MenuItemClicked{id}}); }
};

TEST(MenuActor, SendsTheMenuOnlyWhenItChangesAndClicksCarryTheProjectOnScreen) {
  MenuFixture f;
  // Nothing before the first store update.
  EXPECT_FALSE(f.window_request(200ms));
  f.screen(R"({"kind":"Project","id":"P"})");
  auto first = f.app_menu();
  ASSERT_EQ(first.size(), 4u);
  // Another record changes, the screen does not: no request.
  f.apply(R"({"kind":"settings.show_recorder_preview_grid.update","show_recorder_preview_grid":true})");
  // Silence can only be shown by waiting: a needless request would have to arrive within these 300
  // ms to be seen.
  EXPECT_FALSE(f.window_request(300ms));
  // Same labels, another project: a new menu, and clicks carry Q.
  f.screen(R"({"kind":"Project","id":"Q"})");
  // The converted items hold no project, so the menus of P and Q compare equal. The actor must
  // still send again and take over the new commands, or the click below would carry P.
  EXPECT_EQ(f.app_menu(), first);
  f.click("redo");
  auto got = next_command(*f.sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, command_of(R"({"kind":"request.redo","scope":{"kind":"Project","project_id":"Q"}})"));
  // An unknown id: only the debug line.
  f.click("nothing_here");
  // The line shows that the click was handled, so the empty command queue after it means a refusal
  // and not a late actor.
  ASSERT_TRUE(f.lines.wait_for("Received menu item clicked event: nothing_here"));
  EXPECT_FALSE(next_command(*f.sent, 200ms));
  // Away from the project: the project rows go.
  f.screen(R"({"kind":"Settings"})");
  // Without a project the File menu shrinks to one row, so this menu must differ from the first.
  EXPECT_NE(f.app_menu(), first);
}

// The ids of the items and checkboxes, depth first.
std::vector<std::string> item_ids(const tavmir_window::menu::MenuItems& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* i = std::get_if<tavmir_window::menu::WindowMenuItem::Item>(&item.value)) out.push_back(i->id);
    if (const auto* c = std::get_if<tavmir_window::menu::WindowMenuItem::Checkbox>(&item.value)) out.push_back(c->id);
    if (const auto* s = std::get_if<tavmir_window::menu::WindowMenuItem::Submenu>(&item.value)) {
      // The recursion keeps the order of display, so an index into the result matches the item's
      // place in the menu as the page wrote it. Separators and builtins add no id.
      for (auto& id : item_ids(s->items)) out.push_back(std::move(id));
    }
  }
  return out;
}

// Each item of a context menu runs its own command, as a command of the window that asked
// for the menu, whatever ids the page gave: one of the application menu's, or one twice.
TEST(MenuActor, ContextMenuItemsRunTheirOwnCommandsAsTheRequestingWindow) {
  MenuFixture f;
  f.screen(R"({"kind":"Project","id":"P"})");
  // Clears the application menu's update from the window queue; left there, it would be taken for
  // the context menu's request further down.
  f.app_menu();
  GenericCommand rename = command_of(R"({"kind":"project.name.update","name":"Tidy",)"
                                     R"("scope":{"kind":"Project","project_id":"P"}})");
  GenericCommand first_x = command_of(R"({"kind":"request.open_devtools"})");
  GenericCommand later_x = command_of(R"({"kind":"request.teleprompter_window.open"})");
  later_x.source_window = 99;  // what the page claims
  // Two clashes on purpose: the first id is also a row of the application menu, and "x" occurs
  // twice, once inside a submenu.
  std::vector<MenuItem> items = {
      MenuItem::Item{"delete_project_takes", "Tidy up", true, true, true, rename, std::nullopt},
      MenuItem::Item{"x", "First", true, true, true, first_x, std::nullopt},
      MenuItem::Submenu{"More", true, true, true,
                        {MenuItem::Checkbox{"x", "Later", true, false, true, true, later_x, std::nullopt}}},
  };
  run(f.handle->show_context_menu(7, items));
  auto shown = f.window_request();
  ASSERT_TRUE(shown);
  const auto* context = std::get_if<window::WindowActorRequest::ShowContextMenu>(&shown->value);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->window_id, 7u);
  EXPECT_EQ(context->items->size(), 3u);
  // The ids are read back from the request because the actor puts its own in place of the page's.
  // In order they are "Tidy up", "First" and "Later".
  const std::vector<std::string> ids = item_ids(*context->items);
  ASSERT_EQ(ids.size(), 3u);

  // What a click sends, in its debug form.
  auto clicked = [&f](const std::string& id) -> std::string {
    // Each call takes one command off the queue, so every click here must be followed by its own
    // read or the later comparisons would be off by one.
    f.click(id);
    const auto sent = next_command(*f.sent);
    return sent ? tavmir_serde::debug_string(*sent) : "<nothing>";
  };
  // Works on a copy and overwrites the source window, so for later_x the expected value is 7, the
  // window that asked, and not the 99 it came with.
  auto as_window_7 = [](GenericCommand command) {
    command.source_window = 7;
    return tavmir_serde::debug_string(command);
  };
  EXPECT_EQ(clicked(ids[0]), as_window_7(rename));
  EXPECT_EQ(clicked(ids[1]), as_window_7(first_x));
  EXPECT_EQ(clicked(ids[2]), as_window_7(later_x));
  // The application menu's item of that id runs its own command still; the page's ids
  // themselves name nothing.
  EXPECT_EQ(clicked("delete_project_takes"),
            tavmir_serde::debug_string(command_of(R"({"kind":"request.project.contents.delete","delete_medias":true,)"
                                                  R"("delete_takes":true,"scope":{"kind":"Project","project_id":"P"}})")));
  // "x" was the page's id in the context menu and no row of the application menu has it, so the
  // click finds no command.
  f.click("x");
  EXPECT_FALSE(next_command(*f.sent, 300ms));

  // A second context menu replaces the first one's commands.
  run(f.handle->show_context_menu(7, items));
  // The same items are shown again, but the actor gives them new ids. An id kept from the first
  // menu runs nothing, even though an equal item is on screen.
  shown = f.window_request();
  ASSERT_TRUE(shown);
  const auto* again = std::get_if<window::WindowActorRequest::ShowContextMenu>(&shown->value);
  ASSERT_NE(again, nullptr);
  f.click(ids[1]);
  EXPECT_FALSE(next_command(*f.sent, 300ms));
  // Index 1 is "First" again, now under the id from the second request.
  EXPECT_EQ(clicked(item_ids(*again->items).at(1)), as_window_7(first_x));

  run(f.handle->show_menu(3));
  shown = f.window_request();
  ASSERT_TRUE(shown);
  const auto* show = std::get_if<window::WindowActorRequest::ShowMenu>(&shown->value);
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(show->window_id, 3u);
}

TEST(MenuActor, FailuresAreLoggedAndTheLoopGoesOn) {
  // With room for one request, the menu for P fills the queue and the menu for NewProject has to
  // wait for a free slot.
  MenuFixture f(1);
  // A window queue that nobody reads holds the actor on its first menu; clicks lag meanwhile.
  f.screen(R"({"kind":"Project","id":"P"})");
  f.screen(R"({"kind":"NewProject"})");
  // Gives the actor time to reach that blocked send, so that the clicks below meet an actor that
  // does not read them.
  std::this_thread::sleep_for(100ms);
  // The event broadcast holds 32, so 40 unread clicks overrun it by 8. Their id names no item, so
  // the ones that survive send no command that could be mistaken for a later one.
  for (int i = 0; i < 40; ++i) f.click("nothing");
  // The first read frees the slot for the waiting menu and the second takes that menu, after which
  // the actor is back in its loop and finds the lag.
  f.app_menu();
  f.app_menu();
  ASSERT_TRUE(f.lines.wait_for("Failed to receive window event in menu actor: channel lagged by "));
  // Still running: a click reaches the command actor.
  f.click("new_project");
  // This row exists with and without a project, so the click works whichever menu is current.
  auto got = next_command(*f.sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, command_of(R"({"kind":"app.active_screen.update","screen":{"kind":"NewProject"}})"));

  // The command actor gone: a line per click.
  f.sent.reset();
  f.click("new_project");
  // Clicked twice to show that one failed forward does not stop the actor from handling the next
  // click; the wait below asks for two lines.
  f.click("new_project");
  EXPECT_TRUE(f.lines.wait_for("Failed to handle window event in menu actor: channel closed", 2));

  // The window actor gone: its requests fail with a line, the loop goes on.
  f.window_rx.reset();
  // The request still reaches the menu actor, whose queue is open. What fails is its own send to
  // the window actor, and that shows in the log and not here.
  run(f.handle->show_menu(1));
  EXPECT_TRUE(f.lines.wait_for("Failed to handle menu request in menu actor: channel closed"));
  // The screen must change to a new project, since an unchanged menu sends nothing and so could
  // not fail.
  f.screen(R"({"kind":"Project","id":"Z"})");
  EXPECT_TRUE(f.lines.wait_for("Failed to handle store update in menu actor: channel closed"));

  // Its queue closed: the actor ends.
  f.handle.reset();
  EXPECT_TRUE(f.lines.wait_for("Menu actor channel closed"));
}

}  // namespace menu_actor_test
