#pragma once

// Window menus: the application menu that the back end sends, kept in two native menus
// (primary, attached to every window; secondary, popped up on request) that are edited by
// difference rather than rebuilt, one-off context menus, and page shortcuts turned into
// menu clicks. The native menus sit behind NativeMenus so that the toolkit that draws them
// can be swapped (and recorded in tests).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_menu/keyboard.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_window/events.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tavmir_window::menu {

using tavmir_store::BuiltinMenuItem;
using tavmir_store::MenuItemAccellerator;

// The store's MenuItem as the window layer gets it: without its command, which the back
// end keeps under the item's id.
struct WindowMenuItem {
  struct Item {
    std::string id;
    std::string label;
    bool enabled = true;
    bool primary = false;
    bool secondary = false;
    std::optional<MenuItemAccellerator> accelerator;
    bool operator==(const Item&) const = default;
  };
  struct Submenu {
    std::string label;
    bool enabled = true;
    bool primary = false;
    bool secondary = false;
    std::vector<WindowMenuItem> items;
    bool operator==(const Submenu&) const;
  };
  struct Separator {
    bool primary = false;
    bool secondary = false;
    bool operator==(const Separator&) const = default;
  };
  struct Checkbox {
    std::string id;
    std::string label;
    bool enabled = true;
    bool checked = false;
    bool primary = false;
    bool secondary = false;
    std::optional<MenuItemAccellerator> accelerator;
    bool operator==(const Checkbox&) const = default;
  };
  struct Builtin {
    BuiltinMenuItem item{};
    std::string label;
    bool enabled = true;
    bool primary = false;
    bool secondary = false;
    bool operator==(const Builtin&) const = default;
  };

  std::variant<Item, Submenu, Separator, Checkbox, Builtin> value;
  bool operator==(const WindowMenuItem&) const = default;

  bool primary() const;
  bool secondary() const;
};

using MenuItems = std::vector<WindowMenuItem>;

// Whether a page's shortcut triggers an accelerator: Ctrl stands for `control` and
// `cmd_or_control` alike, the other flags must be equal (absent is false), and the key
// code equals `key` byte for byte.
bool matches(const MenuItemAccellerator& accelerator, bool ctrl, bool shift, bool meta, bool alt,
             std::string_view code);

enum class MenuFlag { Primary, Secondary };

// ---- the native menu component's interface ----------------------------------------------

enum class EntryKind { Normal, Check, Submenu, Predefined };
enum class PredefinedKind { Separator, About, Services, Hide, HideOthers, ShowAll, Cut, Copy, Paste };

struct NativeAccelerator {
  bool shift = false;
  bool meta = false;
  bool alt = false;
  bool control = false;
  tavmir_menu::KeyCode code = tavmir_menu::KeyCode::Unidentified;
  bool operator==(const NativeAccelerator&) const = default;
};

class NativeEntry {
 public:
  virtual ~NativeEntry() = default;
  virtual EntryKind kind() const = 0;
};

// A menu or a submenu's list of entries. Removal at a position that holds nothing is
// logged and counts as done; the other operations throw tavmir::Error.
class NativeContainer {
 public:
  virtual ~NativeContainer() = default;
  virtual void append(std::shared_ptr<NativeEntry> entry) = 0;
  virtual void insert(std::shared_ptr<NativeEntry> entry, std::size_t position) = 0;
  virtual void remove_at(std::size_t position) = 0;
  virtual std::vector<std::shared_ptr<NativeEntry>> items() const = 0;
};

class NativeSubmenu : public NativeEntry, public virtual NativeContainer {
 public:
  EntryKind kind() const override { return EntryKind::Submenu; }
  virtual void set_enabled(bool enabled) = 0;
};

class NativeMenu : public virtual NativeContainer {
 public:
  // Registers the window with the menu without showing a menu bar.
  virtual void attach_to_window(GtkWindow* window) = 0;
  // Pops the menu up at the mouse cursor and returns at once: a chosen entry is activated
  // later, from the main loop, and reaches "menu-manager" as a click. A one-off menu lives
  // on until its popup has closed.
  virtual void show_popup_for_window(GtkWindow* window) = 0;
};

class NativeMenus {
 public:
  virtual ~NativeMenus() = default;
  virtual std::unique_ptr<NativeMenu> new_menu() = 0;
  virtual std::shared_ptr<NativeEntry> new_item(std::string text, bool enabled,
                                                std::optional<NativeAccelerator> accelerator, std::string id) = 0;
  virtual std::shared_ptr<NativeEntry> new_check(std::string text, bool enabled, bool checked,
                                                 std::optional<NativeAccelerator> accelerator, std::string id) = 0;
  virtual std::shared_ptr<NativeSubmenu> new_submenu(std::string text, bool enabled) = 0;
  virtual std::shared_ptr<NativeEntry> new_predefined(PredefinedKind kind, std::optional<std::string> text) = 0;
};

// Menus that keep their entries in memory, so that the application menu and its shortcuts
// work, but that cannot be shown: attaching and popping up throw, and the caller logs it.
// For a window manager made without native menus (tests).
std::unique_ptr<NativeMenus> placeholder_menus();

// The native menus: GTK menus of tavmir-menu. Attaching a window also points the editing
// items (Copy, Cut, Paste) at its browser view. Main thread only.
std::unique_ptr<NativeMenus> gtk_menus();

// ---- the menu manager --------------------------------------------------------------------

// Main thread only.
class MenuManager {
 public:
  MenuManager(std::shared_ptr<NativeMenus> native, tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events);

  // Attaches the primary menu; a failure is logged as a warning.
  void init_for_window(GtkWindow* window);
  // Brings both native menus up to date. On failure both are brought back to the stored
  // model (rebuilt, since a failed edit leaves them half done) and the error is thrown.
  void update(MenuItems items);
  // Never throws; a failed pop-up is logged.
  void show_menu(GtkWindow* window);
  void show_context_menu(GtkWindow* window, MenuItems items);
  // Publishes MenuClicked for the first enabled item, depth first, whose accelerator
  // matches; throws when the event cannot be published.
  void handle_shortcut(bool ctrl, bool shift, bool meta, bool alt, std::string_view code);

  const MenuItems& items() const { return items_; }
  NativeMenu& primary_menu() { return *primary_; }
  NativeMenu& secondary_menu() { return *secondary_; }

  // Exposed for tests: the edit of one native list and the entry of one item.
  void sync_items(NativeContainer& menu, const MenuItems& old_items, const MenuItems& new_items, MenuFlag flag);
  std::shared_ptr<NativeEntry> build_menu(const WindowMenuItem& item, MenuFlag flag);

 private:
  // Clears the menu and builds it from `items`; when even that fails the menu is left
  // empty. Returns what the menu now shows.
  MenuItems rebuild(NativeContainer& menu, const MenuItems& items, MenuFlag flag);

  std::shared_ptr<NativeMenus> native_;
  std::unique_ptr<NativeMenu> primary_;
  std::unique_ptr<NativeMenu> secondary_;
  MenuItems items_;
  // What each native menu shows; the differences are taken from these.
  MenuItems primary_shown_;
  MenuItems secondary_shown_;
  tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events_;
};

}  // namespace tavmir_window::menu
