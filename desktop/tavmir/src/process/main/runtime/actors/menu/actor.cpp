/*
 * Waits on three sources at once, the request queue, the store's updates and the window actor's
 * events, and handles one message to its end before taking the next. A store update leads through
 * refresh() to build_app_menu(), whose items to_window_menu_items() splits into what the window
 * layer gets and a registry of commands by id. A context menu takes the same path after its ids
 * are renumbered. A click brings back only an id, which clicked() looks up in the registries left
 * by those two paths. A failed message is logged and the loop goes on; a closed source or an abort
 * ends it.
 */
#include "process/main/runtime/actors/menu/actor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/main/runtime/actors/window/received.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/equality.hpp"

namespace tavmir::process::main::runtime::actors::menu {

namespace {

using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;
using tavmir_store::MenuItem;
using tavmir_store::MenuItemAccellerator;
using tavmir_window::menu::WindowMenuItem;

// Without a scope argument the command carries no scope; build_app_menu() passes one for the
// project commands whose own fields do not name the project.
GenericCommand menu_command(CommandKind kind, std::optional<tavmir_store::Scope> scope = std::nullopt) {
  return tavmir_store::GenericCommandBuilder().kind(std::move(kind)).scope(std::move(scope)).build();
}

// The three flags are enabled, primary and secondary, and all are set: a row that does not apply
// is left out of the menu, not shown disabled.
MenuItem item(std::string id, std::string label, GenericCommand command,
              std::optional<MenuItemAccellerator> accelerator = std::nullopt) {
  return MenuItem::Item{std::move(id), std::move(label), true, true, true, std::move(command), std::move(accelerator)};
}

MenuItem separator() { return MenuItem::Separator{true, true}; }

MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  return MenuItem::Submenu{std::move(label), true, true, true, std::move(items)};
}

MenuItem builtin(std::string label, tavmir_store::BuiltinMenuItem which) {
  return MenuItem::Builtin{std::move(label), true, true, true, which};
}

// Undo passes false and leaves shift at its default, redo passes true, so the two shortcuts differ
// in that key alone.
MenuItemAccellerator control_z(bool shift) {
  MenuItemAccellerator accelerator;
  accelerator.key = "KeyZ";
  accelerator.cmd_or_control = true;
  if (shift) accelerator.shift = true;
  return accelerator;
}

}  // namespace

// Must depend on the active screen alone, since refresh() skips the build while the screen is
// unchanged; a row that reads other state would need a change there too. Without a project File
// has one row and Edit five; with one they have eight and ten, separators counted.
std::vector<MenuItem> build_app_menu(const tavmir_store::Root& root) {
  // Null on any screen other than a project's, and `project` then stays empty.
  const auto* screen = std::get_if<tavmir_store::ActiveScreen::Project>(&root.app.active_screen.value);
  std::optional<std::string> project;
  if (screen != nullptr) project = screen->id;
  // Dereferences `project`, so it may be called only inside the branches that have tested it.
  auto project_scope = [&] {
    return std::optional<tavmir_store::Scope>(tavmir_store::Scope::Project{tavmir_store::ProjectScope{*project}});
  };

  std::vector<MenuItem> file;
  file.push_back(item("new_project", "New Project",
                      menu_command(CommandKind::AppActiveScreenUpdate{tavmir_store::ActiveScreen::NewProject{}})));
  if (project) {
    file.push_back(separator());
    // The command names the project in its own field, as the delete row below does, and so carries
    // no scope.
    file.push_back(item("duplicate_project", "Duplicate Project",
                        menu_command(CommandKind::RequestProjectDuplicate{std::nullopt, *project})));
    file.push_back(separator());
    std::vector<MenuItem> exports;
    exports.push_back(item("export_video", "Video", menu_command(CommandKind::RequestProjectExportVideo{}, project_scope())));
    exports.push_back(item("export_recordings", "Recordings",
                           menu_command(CommandKind::RequestProjectExportRecordingsDialogOpen{}, project_scope())));
    exports.push_back(item("export_timeline", "Timeline",
                           menu_command(CommandKind::RequestProjectExportTimelineDialogOpen{}, project_scope())));
    file.push_back(submenu("Export", std::move(exports)));
    file.push_back(separator());
    file.push_back(item("delete_project", "Delete Project",
                        menu_command(CommandKind::RequestProjectDelete{*project, std::nullopt})));
    file.push_back(item("close_project", "Close Project", menu_command(CommandKind::RequestProjectClose{}, project_scope())));
  }

  std::vector<MenuItem> edit;
  // The separator belongs to this branch, so that without a project Edit starts with Cut and not
  // with a line.
  if (project) {
    edit.push_back(item("undo", "Undo", menu_command(CommandKind::RequestUndo{}, project_scope()), control_z(false)));
    edit.push_back(item("redo", "Redo", menu_command(CommandKind::RequestRedo{}, project_scope()), control_z(true)));
    edit.push_back(separator());
  }
  // A builtin has neither id nor command: to_window_menu_item() passes on which one it is and puts
  // nothing in the registry.
  edit.push_back(builtin("Cut", tavmir_store::BuiltinMenuItem::Cut));
  edit.push_back(builtin("Copy", tavmir_store::BuiltinMenuItem::Copy));
  edit.push_back(builtin("Paste", tavmir_store::BuiltinMenuItem::Paste));
  if (project) {
    edit.push_back(separator());
    edit.push_back(item("delete_project_takes", "Delete all takes",
                        menu_command(CommandKind::RequestProjectContentsDelete{true, true}, project_scope())));
  }
  edit.push_back(separator());
  edit.push_back(item("preferences", "Preferences...",
                      menu_command(CommandKind::AppActiveScreenUpdate{tavmir_store::ActiveScreen::Settings{}})));

  std::vector<MenuItem> view;
  view.push_back(
      item("open_teleprompter_view", "Open Teleprompter", menu_command(CommandKind::RequestTeleprompterWindowOpen{})));

  std::vector<MenuItem> help;
  help.push_back(item("send_feedback", "Send Feedback",
                      menu_command(CommandKind::FeedbackReportingDialogOpen{tavmir_store::FeedbackReportKind::Idea})));
  help.push_back(item("report_issue", "Report Issue",
                      menu_command(CommandKind::FeedbackReportingDialogOpen{tavmir_store::FeedbackReportKind::Bug})));
  help.push_back(separator());
  help.push_back(item("open_logs_dialog", "View logs", menu_command(CommandKind::LogsDialogOpen{std::nullopt})));
  help.push_back(separator());
  help.push_back(item("check_for_updates", "Check for updates...", menu_command(CommandKind::RequestCheckForUpdates{})));

  std::vector<MenuItem> menu;
  menu.push_back(submenu("File", std::move(file)));
  menu.push_back(submenu("Edit", std::move(edit)));
  menu.push_back(submenu("View", std::move(view)));
  menu.push_back(submenu("Help", std::move(help)));
  return menu;
}

// Copies one entry and calls itself for the rows of a submenu, with the same registry throughout,
// so a row at any depth is found by its id alone. Where two rows share an id, both stay in the
// menu but the one visited last supplies the command for both.
WindowMenuItem to_window_menu_item(const MenuItem& entry, MenuCommandRegistry& registry) {
  if (const auto* i = std::get_if<MenuItem::Item>(&entry.value)) {
    registry.insert_or_assign(i->id, *i->command);
    return {WindowMenuItem::Item{i->id, i->label, i->enabled, i->primary, i->secondary, i->accelerator}};
  }
  if (const auto* c = std::get_if<MenuItem::Checkbox>(&entry.value)) {
    registry.insert_or_assign(c->id, *c->command);
    return {WindowMenuItem::Checkbox{c->id, c->label, c->enabled, c->checked, c->primary, c->secondary, c->accelerator}};
  }
  if (const auto* s = std::get_if<MenuItem::Submenu>(&entry.value)) {
    WindowMenuItem::Submenu out{s->label, s->enabled, s->primary, s->secondary, {}};
    out.items.reserve(s->items.size());
    for (const auto& child : s->items) out.items.push_back(to_window_menu_item(child, registry));
    return {std::move(out)};
  }
  if (const auto* b = std::get_if<MenuItem::Builtin>(&entry.value)) {
    return {WindowMenuItem::Builtin{b->item, b->label, b->enabled, b->primary, b->secondary}};
  }
  // Only a separator is left here; std::get would throw std::bad_variant_access for a kind of item
  // added without a branch above.
  const auto& s = std::get<MenuItem::Separator>(entry.value);
  return {WindowMenuItem::Separator{s.primary, s.secondary}};
}

// The registry starts empty on each call, so a caller that assigns it over an old one also drops
// the commands of rows that are gone.
std::pair<tavmir_window::menu::MenuItems, MenuCommandRegistry> to_window_menu_items(const std::vector<MenuItem>& items) {
  std::pair<tavmir_window::menu::MenuItems, MenuCommandRegistry> out;
  out.first.reserve(items.size());
  for (const auto& entry : items) out.first.push_back(to_window_menu_item(entry, out.second));
  return out;
}

namespace {

using window::detail::received;
using window::detail::Received;

// Gives every item and checkbox of `items` (depth first) an id of the actor's own, which no
// item of the application menu has.
void renumber_context_items(std::vector<MenuItem>& items, std::uint64_t& made) {
  // The counter runs on through the recursion: with 4 ids made so far, an item, a submenu of two
  // items and a checkbox get the numbers 5, 6, 7 and 8. Builtins and separators have no id and are
  // passed over.
  for (auto& entry : items) {
    if (auto* i = std::get_if<MenuItem::Item>(&entry.value)) {
      i->id = "context-menu-item-" + std::to_string(++made);
    } else if (auto* c = std::get_if<MenuItem::Checkbox>(&entry.value)) {
      c->id = "context-menu-item-" + std::to_string(++made);
    } else if (auto* s = std::get_if<MenuItem::Submenu>(&entry.value)) {
      renumber_context_items(s->items, made);
    }
  }
}

std::string menu_error_text(std::exception_ptr failed) { return tavmir::Error::from(failed).alternate_form(); }

// Owned by the one task that runs run(), which awaits each handler before it selects again, so no
// two handlers work on the members at once.
class MenuActor {
 public:
  MenuActor(tavmir_store::manager::StoreManager store, window::WindowActorHandle window,
            command::CommandActorHandle commands, tavmir_async::mpsc::Receiver<MenuActorRequest> requests)
      : store_(std::move(store)),
        window_(std::move(window)),
        commands_(std::move(commands)),
        requests_(std::move(requests)),
        updates_(store_.subscribe()),
        events_(window_.subscribe()) {}

  tavmir_async::Task<void> run();

  // The requests (menu.tvs), one member each.
  tavmir_async::Task<void> show_menu(std::uint32_t window_id);
  // Takes the items by value because it rewrites their ids.
  tavmir_async::Task<void> show_context_menu(std::uint32_t window_id, std::vector<MenuItem> items);

 private:
  tavmir_async::Task<void> refresh();
  tavmir_async::Task<void> clicked(const std::string& id);

  // This and window_ must stay declared before updates_ and events_: members are initialized in
  // order of declaration, and the subscriptions are taken from these members because the
  // constructor's parameters have been moved from by then.
  tavmir_store::manager::StoreManager store_;
  window::WindowActorHandle window_;
  command::CommandActorHandle commands_;
  tavmir_async::mpsc::Receiver<MenuActorRequest> requests_;
  tavmir_store::manager::UpdateReceiver updates_;
  tavmir_async::broadcast::Receiver<window::WindowActorEvent> events_;
  // The rows of the last menu that differed from the one before it. It starts empty, and as a
  // built menu has four submenus, the first build counts as a change.
  std::vector<MenuItem> last_menu_;
  // The screen `last_menu_`'s build saw (a failed build leaves none).
  std::optional<tavmir_store::ActiveScreen> built_for_;
  // Belongs to last_menu_: refresh() replaces the two together.
  MenuCommandRegistry app_commands_;
  // Replaced as a whole by each show_context_menu(), so it does not grow with the number of menus
  // shown.
  MenuCommandRegistry context_commands_;
  // Ids given to context menu items so far: a click on an item of an older menu finds none.
  std::uint64_t context_items_made_ = 0;
};

tavmir_async::Task<void> MenuActor::refresh() {
  // The menu is a function of the active screen alone: an unchanged screen builds the same
  // menu, so most batches cost a comparison of the screen.
  auto build = [this](const tavmir_store::store::Store& s) -> std::optional<std::vector<MenuItem>> {
    if (built_for_ && *built_for_ == s.root.app.active_screen) return std::nullopt;
    std::vector<MenuItem> menu = build_app_menu(s.root);
    // Set only after the build has succeeded, so that a build that throws is tried again at the
    // next update.
    built_for_ = s.root.app.active_screen;
    return menu;
  };
  const auto view = store_.view();
  std::optional<std::vector<MenuItem>> rebuilt = co_await view.read_with(build);
  if (!rebuilt) co_return;
  std::vector<MenuItem> built = std::move(*rebuilt);
  // Different screens can give equal menus: going from the settings to the new project screen
  // changes no row, so nothing is sent.
  if (tavmir_store::list_eq(built, last_menu_)) co_return;
  auto [items, registry] = to_window_menu_items(built);
  last_menu_ = std::move(built);
  app_commands_ = std::move(registry);
  // The rows travel behind a shared pointer to const, so copying the request does not copy the
  // menu.
  window::WindowActorRequest request{
      window::WindowActorRequest::UpdateAppMenu{std::make_shared<const tavmir_window::menu::MenuItems>(std::move(items))}};
  co_await window_.send(std::move(request));
}

tavmir_async::Task<void> MenuActor::show_menu(std::uint32_t window_id) {
  window::WindowActorRequest forward{window::WindowActorRequest::ShowMenu{window_id}};
  co_await window_.send(std::move(forward));
}

tavmir_async::Task<void> MenuActor::show_context_menu(std::uint32_t window_id, std::vector<MenuItem> entries) {
  // The window layer reports a click by the item's id alone: the page's ids could name an
  // item of the application menu (or another item of this menu) and run its command instead.
  renumber_context_items(entries, context_items_made_);
  // Has to follow the renumbering, because the registry is keyed by the ids that a click will
  // report.
  auto [items, registry] = to_window_menu_items(entries);
  // A click runs as a command of the window that asked for the menu, whatever the page
  // put into the items.
  for (auto& [id, command] : registry) command.source_window = window_id;
  context_commands_ = std::move(registry);
  window::WindowActorRequest forward{window::WindowActorRequest::ShowContextMenu{
      window_id, std::make_shared<const tavmir_window::menu::MenuItems>(std::move(items))}};
  co_await window_.send(std::move(forward));
}

tavmir_async::Task<void> MenuActor::clicked(const std::string& id) {
  tavmir_log::debug(kLogTarget, "Received menu item clicked event: {}", id);
  const GenericCommand* found = nullptr;
  // The order of the two lookups does not matter: no row of the application menu has an id
  // starting with "context-menu-item-", and context rows have no other kind.
  if (auto it = app_commands_.find(id); it != app_commands_.end()) {
    found = &it->second;
  } else if (auto ctx = context_commands_.find(id); ctx != context_commands_.end()) {
    found = &ctx->second;
  }
  // An unknown id is dropped without an error: its row may belong to a context menu that has since
  // been replaced, or be a project row that went away with a change of screen.
  if (found == nullptr) co_return;
  // Copied, not moved out: the row stays in the menu and can be clicked again, so the registry
  // must keep its command.
  GenericCommand copy = *found;
  co_await commands_.send(std::move(copy));
}

tavmir_async::Task<void> MenuActor::run() {
  for (;;) {
    using tavmir_async::branch;
    // The end of a subscription, or messages lost on it, comes back as a value to be tested below,
    // so neither takes the error paths meant for failed handlers.
    auto next = co_await tavmir_async::select(branch<"request">(requests_.recv_op()),
                                              branch<"store_update">(received(updates_)),
                                              branch<"window_event">(received(events_)));
    std::exception_ptr failed;
    if (auto* request_received = next.get_if<"request">()) {
      auto& request = *request_received;
      if (!request) {
        // Every handle has gone: the application is quitting.
        tavmir_log::info(kLogTarget, "Menu actor channel closed");
        co_return;
      }
      try {
        co_await dispatch(*this, std::move(*request));
      } catch (const std::exception& e) {
        // An abort has to leave the loop; logged like other errors, it would let the aborted task
        // go on running.
        if (tavmir_async::is_abort(e)) throw;
        failed = std::current_exception();
      }
      // A failed request costs only itself, and the loop goes on with the next message.
      if (failed) tavmir_log::error(kLogTarget, "Failed to handle menu request in menu actor: {}", menu_error_text(failed));
      continue;
    }
    if (auto* store_update = next.get_if<"store_update">()) {
      auto& update = *store_update;
      if (update.closed()) {
        tavmir_log::error(kLogTarget, "Failed to receive store update in menu actor: {}",
                          tavmir_async::ChannelClosed().what());
        co_return;
      }
      // A warning is enough and the branch goes on: refresh() reads the store's present state and
      // not the update, so one call makes up for however many were missed.
      if (!update.value) {
        tavmir_log::warn(kLogTarget, "Menu actor lagged store updates: {}, refreshing menu...", update.lagged);
      }
      try {
        co_await refresh();
      } catch (const std::exception& e) {
        if (tavmir_async::is_abort(e)) throw;
        failed = std::current_exception();
      }
      if (failed) tavmir_log::error(kLogTarget, "Failed to handle store update in menu actor: {}", menu_error_text(failed));
      continue;
    }
    auto& event = next.get<"window_event">();
    if (event.closed()) {
      tavmir_log::error(kLogTarget, "Failed to receive window event in menu actor: {}",
                        tavmir_async::ChannelClosed().what());
      co_return;
    }
    if (!event.value) {
      // Clicks missed are gone; the next ones still count.
      tavmir_log::error(kLogTarget, "Failed to receive window event in menu actor: {}",
                        tavmir_async::Lagged(event.lagged).what());
      continue;
    }
    // The subscription also brings the window actor's other events, which do not concern the menu.
    const auto* click = std::get_if<window::WindowActorEvent::MenuItemClicked>(&event.value->value);
    if (click == nullptr) continue;
    try {
      // `click` points into `next`, which lives until the end of this turn of the loop, so the id
      // stays valid across the await.
      co_await clicked(click->id);
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;
      failed = std::current_exception();
    }
    if (failed) tavmir_log::error(kLogTarget, "Failed to handle window event in menu actor: {}", menu_error_text(failed));
  }
}

// Keeps the actor in this coroutine's frame, so that it lives as long as run() does, after spawn()
// has returned.
tavmir_async::Task<void> run_menu_actor(std::unique_ptr<MenuActor> actor) { co_await actor->run(); }

}  // namespace

MenuActorHandle spawn(const tavmir_store::manager::StoreManager& store, window::WindowActorHandle window,
                      command::CommandActorHandle commands) {
  auto [sender, receiver] = tavmir_async::mpsc::channel<MenuActorRequest>(kQueueCapacity);
  // The constructor subscribes, so updates and events sent after spawn() returns are not lost
  // while the task has yet to start.
  auto actor = std::make_unique<MenuActor>(store, std::move(window), std::move(commands), std::move(receiver));
  tavmir_async::spawn(run_menu_actor(std::move(actor))).detach();
  // The sender goes to the handle and the actor keeps none, which is what lets the queue close,
  // and the loop end, once the handles are gone.
  return MenuActorHandle(std::move(sender));
}

}  // namespace tavmir::process::main::runtime::actors::menu
