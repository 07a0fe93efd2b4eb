#pragma once

// Native menus on GTK: a Menu is one list of items that exists twice natively, as a menu
// bar (GtkMenuBar) and as a popup menu (GtkMenu); a Submenu is an item that holds further
// items. Items are shared records: one item may sit in several menus, and each container
// keeps a widget of it in each of its native menus. Clicks reach the application as
// MenuClickEvents on one process-wide channel.
//
// Menus and items belong to the GTK main thread; an operation takes the records it changes
// for its whole duration, and re-entering one (a submenu added into itself) is a program
// error. The internal-id counter and the event channel may be used from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavmir_menu/accelerator.hpp"
#include "tavmir_menu/error.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace tavmir_menu {

// The text identity of a menu or item: given by the caller or the decimal text of the
// internal id. Two items may share one; nothing looks items up by it.
using ItemId = std::string;

enum class ItemKind : std::uint8_t { Text = 0, Submenu = 1, Predefined = 2, Check = 3, Icon = 4 };

// Per attached window: Dark always dark, Light the system's drawing, Auto dark when the
// desktop asks for it.
enum class MenuTheme : std::uint8_t { Dark = 0, Light = 1, Auto = 2 };

enum class PredefinedKind : std::uint8_t {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  ToggleFullScreen,
  Hide,
  HideOthers,
  ShowAll,
  Close,
  Exit,
  About,
  Services,
  BringAllToFront,
  Empty,  // adding it to a container adds nothing
};

// A 16 by 16 picture for icon items; the pixbuf is released with the last holder.
class Icon {
 public:
  // Takes a reference of its own to `pixbuf`.
  explicit Icon(GdkPixbuf* pixbuf);
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  GdkPixbuf* pixbuf() const { return pixbuf_; }

 private:
  GdkPixbuf* pixbuf_;
};

// What the About box says; every field is optional. `credits` and `icon` are not shown.
struct AboutInfo {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> short_version;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> comments;
  std::optional<std::string> notice;
  std::optional<std::string> license;
  std::optional<std::string> website;
  std::optional<std::string> website_label;
  std::optional<std::string> credits;
  std::shared_ptr<Icon> icon;
};

// The About box's text (one line per present field, then the comments and the notice as
// paragraphs) and title ("About " and the name).
std::string about_text(const AboutInfo& info);
std::string about_title(const AboutInfo& info);

// The label, default accelerator and default text of a predefined kind.
std::string_view default_label(PredefinedKind kind);
std::optional<Accelerator> default_accelerator(PredefinedKind kind);

// The editing commands that Copy, Cut, Paste and Select All run in a window.
enum class EditCommand { Copy, Cut, Paste, SelectAll };
// Points the editing items at `window`'s own handler (the window layer's browser view);
// without one they go to the focus widget's clipboard signals. An empty handler removes it.
void set_edit_handler(GtkWindow* window, std::function<void(EditCommand)> handler);

class MenuClickEventReceiver;

struct MenuClickEvent {
  ItemId id;
  // The receiving end of the process-wide channel: any number of holders on any threads,
  // each event received once. The channel is never closed.
  static MenuClickEventReceiver receiver();
};

class MenuClickEventReceiver {
 public:
  // Waits for the next event.
  MenuClickEvent recv() const;
  std::optional<MenuClickEvent> try_recv() const;
  std::optional<MenuClickEvent> recv_timeout(std::chrono::milliseconds timeout) const;
};

namespace detail {
struct ItemRecord;
struct MenuState;
}  // namespace detail

class MenuItemKind;

// What a test or the window layer can read of an item's record.
struct ItemView {
  std::string text;
  ItemKind kind = ItemKind::Text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  std::optional<PredefinedKind> predefined;
  std::uint32_t internal_id = 0;
  // The native menus that hold a widget of the item.
  std::size_t parents = 0;
  // The menus (by internal id) whose accelerator tables the item is registered in.
  std::vector<std::uint32_t> accel_tables;
  // The item's widget in each of its native menus, in the order they were added.
  std::vector<GtkWidget*> widgets;
};

// The interface of the five item handles. Copying a handle shares the item.
class MenuItemHandle {
 public:
  // A new handle of the item's own type to the same item.
  MenuItemKind kind() const;
  const ItemId& id() const { return *id_; }
  // The id, moved out when this handle holds the only reference to it.
  ItemId into_id() &&;
  ItemView inspect() const;

  // For the containers.
  const std::shared_ptr<detail::ItemRecord>& record() const { return record_; }

 protected:
  MenuItemHandle(std::shared_ptr<const ItemId> id, std::shared_ptr<detail::ItemRecord> record)
      : id_(std::move(id)), record_(std::move(record)) {}
  std::shared_ptr<const ItemId> id_;
  std::shared_ptr<detail::ItemRecord> record_;
  friend class MenuItemKind;
  friend MenuItemKind handle_of(std::shared_ptr<detail::ItemRecord> record);
};

// An item with a label that reports clicks.
class TextItem : public MenuItemHandle {
 public:
  TextItem(std::string text, bool enabled, std::optional<Accelerator> accelerator,
           std::optional<ItemId> id = std::nullopt);

 private:
  using MenuItemHandle::MenuItemHandle;
  friend MenuItemKind handle_of(std::shared_ptr<detail::ItemRecord> record);
};

// An item whose check mark toggles on each click before the click is reported.
class CheckItem : public MenuItemHandle {
 public:
  CheckItem(std::string text, bool enabled, bool checked, std::optional<Accelerator> accelerator,
            std::optional<ItemId> id = std::nullopt);
  bool is_checked() const;

 private:
  using MenuItemHandle::MenuItemHandle;
  friend MenuItemKind handle_of(std::shared_ptr<detail::ItemRecord> record);
};

// A text item that also shows a 16 by 16 picture.
class IconItem : public MenuItemHandle {
 public:
  IconItem(std::string text, bool enabled, std::shared_ptr<Icon> icon, std::optional<Accelerator> accelerator,
           std::optional<ItemId> id = std::nullopt);

 private:
  using MenuItemHandle::MenuItemHandle;
  friend MenuItemKind handle_of(std::shared_ptr<detail::ItemRecord> record);
};

// An item with a built-in action; its id is always generated. The label is `text`, or the
// kind's default; the accelerator is the kind's default.
class PredefinedItem : public MenuItemHandle {
 public:
  explicit PredefinedItem(PredefinedKind kind, std::optional<std::string> text = std::nullopt,
                          std::optional<AboutInfo> about = std::nullopt);

 private:
  using MenuItemHandle::MenuItemHandle;
  friend MenuItemKind handle_of(std::shared_ptr<detail::ItemRecord> record);
};

// Where a popup opens, in the window's client coordinates: physical pixels or logical
// ones (GTK's own).
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
using Position = std::variant<PhysicalPosition, LogicalPosition>;

// An item that opens a list of further items. It shows one GtkMenu per place where it
// appears.
class Submenu : public MenuItemHandle {
 public:
  Submenu(std::string text, bool enabled, std::optional<ItemId> id = std::nullopt);

  // Adds after the last child. Throws MenuError for an accelerator without a native key
  // (only once the submenu sits in a menu, whose tables it then fills).
  void append(const MenuItemHandle& item);
  // Adds so that the item becomes the child at `position`; past the end it appends.
  void insert(const MenuItemHandle& item, std::size_t position);
  // Throws MenuError::not_a_child when the item is not a child.
  void remove(const MenuItemHandle& item);
  // Nothing there: logged as a warning, and no error.
  void remove_at(std::size_t position);
  std::vector<MenuItemKind> items() const;
  void set_enabled(bool enabled);

 private:
  using MenuItemHandle::MenuItemHandle;
  friend MenuItemKind handle_of(std::shared_ptr<detail::ItemRecord> record);
};

class MenuItemKind : public std::variant<TextItem, Submenu, PredefinedItem, CheckItem, IconItem> {
 public:
  using variant::variant;
  const MenuItemHandle& handle() const;
};

class Menu {
 public:
  // An empty menu with a generated id, its menu bar and popup menu, an empty accelerator
  // table.
  Menu();

  const ItemId& id() const { return *id_; }
  std::uint32_t internal_id() const;

  // As on Submenu; an accelerator without a native key always fails here.
  void append(const MenuItemHandle& item);
  void insert(const MenuItemHandle& item, std::size_t position);
  void remove(const MenuItemHandle& item);
  void remove_at(std::size_t position);
  std::vector<MenuItemKind> items() const;

  // Registers the window with a theme and, with `show_bar`, shows the menu bar at the top
  // of the window. Throws MenuError::already_initialized when the window is registered.
  void attach_to_window(GtkWindow* window, MenuTheme theme, bool show_bar);
  // Pops the menu up over `window` at `position`, or at the pointer, and returns at once.
  // A chosen item is carried out when the user picks it; the menu stays alive until the
  // popup has closed, even when the last handle goes first.
  void show_popup_for_window(GtkWindow* window, std::optional<Position> position = std::nullopt);

  // The accelerator table's entries by command id (data only: nothing translates keys).
  std::map<std::uint32_t, platform_impl::AccelEntry> accel_entries() const;
  GtkWidget* bar_widget() const;
  GtkWidget* popup_widget() const;

 private:
  std::shared_ptr<const ItemId> id_;
  std::shared_ptr<detail::MenuState> state_;
};

}  // namespace tavmir_menu
