#pragma once

// The menu actor: keeps the application menu (File, Edit, View, Help) in step with the
// store, shows it and the pages' context menus in windows on request, and turns a click on
// an item into that item's command, sent to the command actor as if a page had sent it.
// The window layer gets the items without their commands; the actor keeps the commands
// by item id, one registry for the application menu and one for the latest context menu,
// whose items it gives ids of its own: a click runs the clicked item's own command, whatever
// ids the page chose.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_menu_actor_model/menu_interface.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_window_host/menu.hpp"

namespace tavmir::process::main::runtime::actors::menu {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::menu";
inline constexpr std::size_t kQueueCapacity = 8;

// Item id (exact text) to the command of that item; a later item of the same id wins.
using MenuCommandRegistry = std::unordered_map<std::string, tavmir_store::GenericCommand>;

// The requests and the handle (menu.tvs): `show_menu` and `show_context_menu` wait for room
// and throw tavmir_async::ChannelClosed once the actor has gone.

// The application menu for the state: project rows only while a project is on screen,
// their commands naming that project. Throws the command builder's error.
std::vector<tavmir_store::MenuItem> build_app_menu(const tavmir_store::Root& root);

// The window layer's form of the items, same length and order, with the commands of all
// their items (depth first) in a new registry.
std::pair<tavmir_window::menu::MenuItems, MenuCommandRegistry> to_window_menu_items(
    const std::vector<tavmir_store::MenuItem>& items);
tavmir_window::menu::WindowMenuItem to_window_menu_item(const tavmir_store::MenuItem& item,
                                                        MenuCommandRegistry& registry);

// Creates the queue (8), subscribes to the store's updates and the window actor's events
// now, and starts the actor on the current runtime. The clicked items' commands go to
// `commands`.
MenuActorHandle spawn(const tavmir_store::manager::StoreManager& store, window::WindowActorHandle window,
                      command::CommandActorHandle commands);

}  // namespace tavmir::process::main::runtime::actors::menu
