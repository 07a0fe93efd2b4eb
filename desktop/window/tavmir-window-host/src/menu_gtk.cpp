// The window layer's native menus over tavmir-menu: each entry wraps an item handle, each
// list keeps its entries beside the component's own children so that the menu manager
// gets back the very entries it put in.

#include <webkit2/webkit2.h>

#include <algorithm>

#include "tavmir_base/error.hpp"
#include "tavmir_menu/menu.hpp"
#include "tavmir_window_host/menu.hpp"

namespace tavmir_window::menu {

namespace {

// Joins plain items and submenus: both can be put into a menu, so both expose the component's
// handle here while the menu manager sees them as NativeEntry.
class ItemEntry {
 public:
  virtual ~ItemEntry() = default;
  virtual const tavmir_menu::MenuItemHandle& item() const = 0;
};

// Crosses from the manager's interface to ItemEntry, an unrelated base of the same object, so the
// cast has to be dynamic. An entry of some other class throws here, before append or insert has
// changed either list.
const tavmir_menu::MenuItemHandle& item_of(const NativeEntry& entry) {
  const auto* wrapped = dynamic_cast<const ItemEntry*>(&entry);
  if (wrapped == nullptr) throw tavmir::Error("the entry is not a native menu item");
  return wrapped->item();
}

// An entry without children: a text, check or predefined item. The kind is stored beside the item
// because kind() has to answer in the manager's own terms. The handle returned by item() refers
// into item_, so it is good for as long as the entry lives.
class GtkEntry final : public NativeEntry, public ItemEntry {
 public:
  GtkEntry(EntryKind kind, tavmir_menu::MenuItemKind item) : kind_(kind), item_(std::move(item)) {}
  EntryKind kind() const override { return kind_; }
  const tavmir_menu::MenuItemHandle& item() const override { return item_.handle(); }

 private:
  EntryKind kind_;
  tavmir_menu::MenuItemKind item_;
};

// The entries in the order the component holds them; every change goes to the component
// first, so that a refused one leaves both as they were.
template <typename Native>
class GtkList : public virtual NativeContainer {
 public:
  // The handle is read through the pointer before the pointer is moved into entries_; the other
  // way round, entry would be empty when item_of dereferences it.
  void append(std::shared_ptr<NativeEntry> entry) override {
    native().append(item_of(*entry));
    entries_.push_back(std::move(entry));
  }
  void insert(std::shared_ptr<NativeEntry> entry, std::size_t position) override {
    // The component gets the position as it was asked for; the clamp below applies to entries_
    // alone.
    native().insert(item_of(*entry), position);
    // A position past the end means the end, as an iterator beyond end() would be undefined: with
    // 3 entries, position 7 becomes 3 and the entry goes last.
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(std::min(position, entries_.size())),
                    std::move(entry));
  }
  void remove_at(std::size_t position) override {
    native().remove_at(position);
    // A position past the end leaves entries_ unchanged, since erase needs an existing element.
    if (position < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  }
  // Hands out a copy of the list whose pointers are shared: changing the returned vector does not
  // change the menu, while changing an entry does.
  std::vector<std::shared_ptr<NativeEntry>> items() const override { return entries_; }

 protected:
  // The derived class owns the menu object, and this is how the shared list code reaches it.
  virtual Native& native() = 0;

 private:
  // Shares ownership of the entries, so an item stays alive while it is listed even if the manager
  // lets go of it. As a base class member it is destroyed after the derived class's menu object.
  std::vector<std::shared_ptr<NativeEntry>> entries_;
};

// Both a list and an entry: its children go through GtkList, while item() lets item_of place the
// submenu itself inside another menu.
class GtkSubmenu final : public NativeSubmenu, public GtkList<tavmir_menu::Submenu>, public ItemEntry {
 public:
  explicit GtkSubmenu(tavmir_menu::Submenu submenu) : submenu_(std::move(submenu)) {}
  void set_enabled(bool enabled) override { submenu_.set_enabled(enabled); }
  const tavmir_menu::MenuItemHandle& item() const override { return submenu_; }

 protected:
  tavmir_menu::Submenu& native() override { return submenu_; }

 private:
  tavmir_menu::Submenu submenu_;
};

// Searches depth first and returns the first browser view, or null when there is none. The view is
// borrowed: no reference is taken for the caller.
WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = find_view(GTK_WIDGET(l->data));
  // Frees the list cells alone; the widgets still belong to their container.
  g_list_free(children);
  return found;
}

// A view that may go before the window does.
struct ViewRef {
  // GLib tracks a weak reference by its address, so the struct can be neither copied nor moved.
  explicit ViewRef(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
  ~ViewRef() { g_weak_ref_clear(&ref); }
  ViewRef(const ViewRef&) = delete;
  ViewRef& operator=(const ViewRef&) = delete;
  GWeakRef ref;
};

// Copy, Cut, Paste and Select All run in the window's browser view.
void point_editing_at_view(GtkWindow* window) {
  // The search happens once, when the menu is attached. A window without a view at that moment
  // gets no edit handler.
  WebKitWebView* view = find_view(GTK_WIDGET(window));
  if (view == nullptr) return;
  // Shared ownership lets the handler be copied while the weak reference itself stays at one
  // address.
  auto ref = std::make_shared<ViewRef>(view);
  tavmir_menu::set_edit_handler(window, [ref](tavmir_menu::EditCommand command) {
    // Yields a strong reference, or null once the view is gone. It keeps the view alive during the
    // command and is given back at the end.
    auto* target = static_cast<WebKitWebView*>(g_weak_ref_get(&ref->ref));
    if (target == nullptr) return;
    const char* name = WEBKIT_EDITING_COMMAND_COPY;
    switch (command) {
      case tavmir_menu::EditCommand::Copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
      case tavmir_menu::EditCommand::Cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
      case tavmir_menu::EditCommand::Paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
      case tavmir_menu::EditCommand::SelectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    }
    webkit_web_view_execute_editing_command(target, name);
    g_object_unref(target);
  });
}

class GtkMenuList final : public NativeMenu, public GtkList<tavmir_menu::Menu> {
 public:
  void attach_to_window(GtkWindow* window) override {
    menu_.attach_to_window(window, tavmir_menu::MenuTheme::Auto, false);
    // Comes after the attach, so a window whose menu could not be attached, if that throws, does
    // not get an edit handler.
    point_editing_at_view(window);
  }
  void show_popup_for_window(GtkWindow* window) override { menu_.show_popup_for_window(window); }

 protected:
  tavmir_menu::Menu& native() override { return menu_; }

 private:
  tavmir_menu::Menu menu_;
};

// An absent accelerator stays absent. Otherwise the set flags are combined into one mask: shift
// and control with a key give SHIFT | CONTROL and that key's code.
std::optional<tavmir_menu::Accelerator> accelerator_of(const std::optional<NativeAccelerator>& a) {
  if (!a) return std::nullopt;
  using tavmir_menu::Modifiers;
  Modifiers modifiers = Modifiers::NONE;
  if (a->shift) modifiers = modifiers | Modifiers::SHIFT;
  if (a->meta) modifiers = modifiers | Modifiers::META;
  if (a->alt) modifiers = modifiers | Modifiers::ALT;
  if (a->control) modifiers = modifiers | Modifiers::CONTROL;
  return tavmir_menu::Accelerator(modifiers, a->code);
}

// Maps the kinds one to one by name, so the two enums may number their values differently.
tavmir_menu::PredefinedKind predefined_kind(PredefinedKind kind) {
  using P = tavmir_menu::PredefinedKind;
  switch (kind) {
    case PredefinedKind::Separator: return P::Separator;
    case PredefinedKind::About: return P::About;
    case PredefinedKind::Services: return P::Services;
    case PredefinedKind::Hide: return P::Hide;
    case PredefinedKind::HideOthers: return P::HideOthers;
    case PredefinedKind::ShowAll: return P::ShowAll;
    case PredefinedKind::Cut: return P::Cut;
    case PredefinedKind::Copy: return P::Copy;
    case PredefinedKind::Paste: return P::Paste;
  }
  // Reached with a value outside the listed kinds; it becomes the component's Empty kind.
  return P::Empty;
}

class GtkMenus final : public NativeMenus {
 public:
  std::unique_ptr<NativeMenu> new_menu() override { return std::make_unique<GtkMenuList>(); }
  std::shared_ptr<NativeEntry> new_item(std::string text, bool enabled, std::optional<NativeAccelerator> accelerator,
                                        std::string id) override {
    return std::make_shared<GtkEntry>(
        EntryKind::Normal, tavmir_menu::TextItem(std::move(text), enabled, accelerator_of(accelerator), std::move(id)));
  }
  std::shared_ptr<NativeEntry> new_check(std::string text, bool enabled, bool checked,
                                         std::optional<NativeAccelerator> accelerator, std::string id) override {
    return std::make_shared<GtkEntry>(EntryKind::Check, tavmir_menu::CheckItem(std::move(text), enabled, checked,
                                                                               accelerator_of(accelerator), std::move(id)));
  }
  std::shared_ptr<NativeSubmenu> new_submenu(std::string text, bool enabled) override {
    return std::make_shared<GtkSubmenu>(tavmir_menu::Submenu(std::move(text), enabled));
  }
  std::shared_ptr<NativeEntry> new_predefined(PredefinedKind kind, std::optional<std::string> text) override {
    // A separator is made without a text, whatever the caller passed.
    if (kind == PredefinedKind::Separator) text.reset();
    return std::make_shared<GtkEntry>(EntryKind::Predefined,
                                      tavmir_menu::PredefinedItem(predefined_kind(kind), std::move(text)));
  }
};

}  // namespace

// The one way to GtkMenus from outside, as the class is local to this source.
std::unique_ptr<NativeMenus> gtk_menus() { return std::make_unique<GtkMenus>(); }

}  // namespace tavmir_window::menu
