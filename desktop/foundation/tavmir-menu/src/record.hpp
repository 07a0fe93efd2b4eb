#pragma once

// The shared records behind menus and items, and the native side that the model calls.

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_menu/menu.hpp"

namespace tavmir_menu::detail {

// A menu's accelerator table: data only, shared by the menu and the items registered in it.
struct AccelTable {
  std::map<std::uint32_t, platform_impl::AccelEntry> entries;
};

// One widget of an item: in `shell`, one of the native menus of a container.
struct Parent {
  GtkMenuShell* shell = nullptr;
  GtkWidget* widget = nullptr;
};

// Taking a record for an operation; a record already taken is a program error (re-entry).
class Borrow {
 public:
  explicit Borrow(bool& flag, std::string_view what);
  ~Borrow() { flag_ = false; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  bool& flag_;
};

struct ItemRecord : std::enable_shared_from_this<ItemRecord> {
  ~ItemRecord();

  std::string text;  // "&" marks the mnemonic
  std::vector<Parent> parents;
  std::shared_ptr<const ItemId> id;
  std::optional<std::vector<std::shared_ptr<ItemRecord>>> children;  // submenus only
  std::optional<PredefinedKind> predefined;
  std::optional<AboutInfo> about;
  std::map<std::uint32_t, std::shared_ptr<AccelTable>> accel_tables;  // by menu internal id
  std::shared_ptr<Icon> icon;
  std::optional<Accelerator> accelerator;
  std::uint32_t internal_id = 0;
  bool enabled = true;
  bool checked = false;
  ItemKind kind = ItemKind::Text;
  bool busy = false;

  // The id of the item in every native call and in the accelerator tables.
  std::uint32_t command_id() const { return internal_id; }
  // The native menus of this submenu: one GtkMenu per place where it appears.
  std::vector<GtkMenuShell*> shells() const;
};

struct MenuState : std::enable_shared_from_this<MenuState> {
  ~MenuState();

  std::shared_ptr<const ItemId> id;
  std::vector<std::shared_ptr<ItemRecord>> children;
  std::map<GtkWindow*, MenuTheme> windows;
  std::shared_ptr<AccelTable> accel_table = std::make_shared<AccelTable>();
  GtkMenuShell* bar = nullptr;    // GtkMenuBar
  GtkMenuShell* popup = nullptr;  // GtkMenu
  std::uint32_t internal_id = 0;
  bool busy = false;

  // While a popup is open: the window it was shown for, and the menu keeping itself alive
  // until the popup has closed.
  GtkWindow* popup_window = nullptr;
  std::shared_ptr<MenuState> popup_keepalive;
  guint release_source = 0;
  // Windows that show the menu bar.
  std::vector<GtkWindow*> bar_windows;
};

// The next internal id: 1000, 1001, ... across every menu and item of the process.
std::uint32_t next_internal_id();
std::shared_ptr<const ItemId> make_id(std::optional<ItemId> id, std::uint32_t internal_id);

// ---- the native side (platform_impl/gtk) --------------------------------------------------

// Creates the item's widget in `shell` at `position` (past the end: appended), with a
// native menu of its own for a submenu, filled with the submenu's children.
void realize(ItemRecord& item, GtkMenuShell* shell, std::size_t position);
// Destroys the item's first widget in `shell` (and, for a submenu, what it holds); false
// when it has none there.
bool unrealize(ItemRecord& item, GtkMenuShell* shell);
// The two native menus of a new Menu, tied to its state for clicks.
void create_menu_shells(MenuState& state);
void destroy_menu_shells(MenuState& state);
void show_bar(MenuState& state, GtkWindow* window);
void watch_window(MenuState& state, GtkWindow* window);
void unwatch_windows(MenuState& state);
void popup(MenuState& state, GtkWindow* window, std::optional<Position> position);
void set_widget_sensitive(ItemRecord& item);
// A click on the item, shown for `window` (null when unknown).
void activate(ItemRecord& item, GtkWindow* window);
void send_click(const ItemId& id);
// The label text in GTK's mnemonic form: "&" becomes "_", "&&" a "&", "_" is doubled.
std::string gtk_mnemonic(std::string_view text);

}  // namespace tavmir_menu::detail
