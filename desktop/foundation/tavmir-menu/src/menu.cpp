#include "tavmir_menu/menu.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "container.hpp"
#include "record.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_menu {

namespace detail {

Borrow::Borrow(bool& flag, std::string_view what) : flag_(flag) {
  if (flag_) tavmir::fatal(std::string("already borrowed: ") + std::string(what));
  flag_ = true;
}

std::uint32_t next_internal_id() {
  static std::atomic<std::uint32_t> counter{1000};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const ItemId> make_id(std::optional<ItemId> id, std::uint32_t internal_id) {
  return std::make_shared<const ItemId>(id ? std::move(*id) : std::to_string(internal_id));
}

std::vector<GtkMenuShell*> ItemRecord::shells() const {
  std::vector<GtkMenuShell*> out;
  for (const auto& p : parents)
    if (GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(p.widget))) out.push_back(GTK_MENU_SHELL(menu));
  return out;
}

ItemRecord::~ItemRecord() {
  // An item that goes leaves the tables it was registered in.
  if (accelerator)
    for (auto& [menu, table] : accel_tables) table->entries.erase(command_id());
}

namespace {

// Takes this menu's table out of the item and of everything below it.
void unregister_table(ItemRecord& item, std::uint32_t menu) {
  item.accel_tables.erase(menu);
  if (item.children)
    for (auto& child : *item.children) unregister_table(*child, menu);
}

}  // namespace

MenuState::~MenuState() {
  unwatch_windows(*this);
  for (auto& child : children) {
    unregister_table(*child, internal_id);
    // The widgets go with the native menus; the records that stay (held elsewhere) must
    // forget them first.
    unrealize(*child, popup);
    unrealize(*child, bar);
  }
  destroy_menu_shells(*this);
}

// ---- the operations that Menu and Submenu share --------------------------------------------

void Container::add(const std::shared_ptr<ItemRecord>& item_ptr, std::optional<std::size_t> position) const {
  ItemRecord& item = *item_ptr;
  Borrow taken(item.busy, "menu item");
  if (item.predefined == PredefinedKind::Empty) return;

  // Register the tables first: they stay registered even when the accelerator fails below.
  if (menu != nullptr) {
    item.accel_tables[menu->internal_id] = menu->accel_table;
  } else {
    for (const auto& [key, table] : submenu->accel_tables) item.accel_tables[key] = table;
  }
  if (item.accelerator) {
    const auto command = static_cast<std::uint16_t>(item.command_id() & 0xffff);
    if (menu != nullptr) {
      auto entry = platform_impl::accel_entry(*item.accelerator, command);
      menu->accel_table->entries[item.command_id()] = entry;
    } else {
      for (const auto& [key, table] : submenu->accel_tables) {
        auto entry = platform_impl::accel_entry(*item.accelerator, command);
        table->entries[item.command_id()] = entry;
      }
    }
  }

  const std::size_t p = std::min(position.value_or(children.size()), children.size());
  for (GtkMenuShell* shell : shells) realize(item, shell, p);
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(p), item_ptr);
}

void Container::remove(const std::shared_ptr<ItemRecord>& item_ptr) const {
  ItemRecord& item = *item_ptr;
  Borrow taken(item.busy, "menu item");
  // The native removal comes first, whatever the checks below find.
  bool in_every_shell = true;
  for (GtkMenuShell* shell : shells) in_every_shell = unrealize(item, shell) && in_every_shell;
  if (!in_every_shell) throw MenuError::not_a_child();
  auto it = std::find_if(children.begin(), children.end(),
                         [&](const auto& child) { return child->command_id() == item.command_id(); });
  if (it == children.end()) throw MenuError::not_a_child();
  children.erase(it);
}

std::optional<std::shared_ptr<ItemRecord>> Container::child_at(std::size_t position) const {
  if (position >= children.size()) {
    tavmir_log::warn(target, "Failed to remove item at position: {}", position);
    return std::nullopt;
  }
  return children[position];
}

std::vector<MenuItemKind> Container::items() const {
  std::vector<MenuItemKind> out;
  out.reserve(children.size());
  for (const auto& child : children) out.push_back(handle_of(child));
  return out;
}

// ---- the event channel --------------------------------------------------------------------

namespace {

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<MenuClickEvent> queue;
};

Channel& channel() {
  static Channel* instance = new Channel();  // lives as long as the process
  return *instance;
}

}  // namespace

void send_click(const ItemId& id) {
  auto& c = channel();
  {
    std::lock_guard lock(c.mutex);
    c.queue.push_back(MenuClickEvent{id});
  }
  c.ready.notify_one();
}

}  // namespace detail

using detail::Borrow;
using detail::Container;
using detail::ItemRecord;

MenuClickEventReceiver MenuClickEvent::receiver() {
  detail::channel();
  return MenuClickEventReceiver();
}

MenuClickEvent MenuClickEventReceiver::recv() const {
  auto& c = detail::channel();
  std::unique_lock lock(c.mutex);
  c.ready.wait(lock, [&] { return !c.queue.empty(); });
  MenuClickEvent event = std::move(c.queue.front());
  c.queue.pop_front();
  return event;
}

std::optional<MenuClickEvent> MenuClickEventReceiver::try_recv() const {
  return recv_timeout(std::chrono::milliseconds(0));
}

std::optional<MenuClickEvent> MenuClickEventReceiver::recv_timeout(std::chrono::milliseconds timeout) const {
  auto& c = detail::channel();
  std::unique_lock lock(c.mutex);
  if (!c.ready.wait_for(lock, timeout, [&] { return !c.queue.empty(); })) return std::nullopt;
  MenuClickEvent event = std::move(c.queue.front());
  c.queue.pop_front();
  return event;
}

// ---- predefined kinds and the About box ----------------------------------------------------

std::string_view default_label(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::Separator: return "";
    case PredefinedKind::Copy: return "&Copy";
    case PredefinedKind::Cut: return "Cu&t";
    case PredefinedKind::Paste: return "&Paste";
    case PredefinedKind::SelectAll: return "Select &All";
    case PredefinedKind::Undo: return "Undo";
    case PredefinedKind::Redo: return "Redo";
    case PredefinedKind::Minimize: return "&Minimize";
    case PredefinedKind::Maximize: return "Ma&ximize";
    case PredefinedKind::ToggleFullScreen: return "Toggle Full Screen";
    case PredefinedKind::Hide: return "&Hide";
    case PredefinedKind::HideOthers: return "Hide Others";
    case PredefinedKind::ShowAll: return "Show All";
    case PredefinedKind::Close: return "Close";
    case PredefinedKind::Exit: return "&Exit";
    case PredefinedKind::About: return "&About";
    case PredefinedKind::Services: return "Services";
    case PredefinedKind::BringAllToFront: return "Bring All to Front";
    case PredefinedKind::Empty: return "";
  }
  return "";
}

std::optional<Accelerator> default_accelerator(PredefinedKind kind) {
  const auto ctrl = Modifiers::CONTROL;
  switch (kind) {
    case PredefinedKind::Copy: return Accelerator(ctrl, KeyCode::KeyC);
    case PredefinedKind::Cut: return Accelerator(ctrl, KeyCode::KeyX);
    case PredefinedKind::Paste: return Accelerator(ctrl, KeyCode::KeyV);
    case PredefinedKind::SelectAll: return Accelerator(ctrl, KeyCode::KeyA);
    case PredefinedKind::Undo: return Accelerator(ctrl, KeyCode::KeyZ);
    case PredefinedKind::Redo: return Accelerator(ctrl, KeyCode::KeyY);
    case PredefinedKind::Minimize: return Accelerator(ctrl, KeyCode::KeyM);
    case PredefinedKind::Hide: return Accelerator(ctrl, KeyCode::KeyH);
    case PredefinedKind::HideOthers: return Accelerator(ctrl | Modifiers::ALT, KeyCode::KeyH);
    case PredefinedKind::Close: return Accelerator(Modifiers::ALT, KeyCode::F4);
    default: return std::nullopt;
  }
}

std::string about_text(const AboutInfo& info) {
  std::string text;
  if (info.name) text += "Name: " + *info.name + "\n";
  if (info.version) {
    text += "Version: " + *info.version;
    if (info.short_version) text += " (" + *info.short_version + ")";
    text += "\n";
  }
  if (info.authors) {
    text += "Authors: ";
    for (std::size_t i = 0; i < info.authors->size(); ++i) text += (i ? ", " : "") + (*info.authors)[i];
    text += "\n";
  }
  if (info.license) text += "License: " + *info.license + "\n";
  if (info.website_label && info.website) {
    text += "Website: " + *info.website_label + " " + *info.website + "\n";
  } else if (info.website_label || info.website) {
    text += "Website: " + (info.website_label ? *info.website_label : *info.website) + "\n";
  }
  if (info.comments) text += "\n" + *info.comments + "\n";
  if (info.notice) text += "\n" + *info.notice + "\n";
  return text;
}

std::string about_title(const AboutInfo& info) { return "About " + info.name.value_or(""); }

// ---- item handles -------------------------------------------------------------------------

namespace {

std::shared_ptr<ItemRecord> new_record(ItemKind kind, std::string text, bool enabled,
                                       std::optional<Accelerator> accelerator, std::optional<ItemId> id) {
  auto record = std::make_shared<ItemRecord>();
  record->internal_id = detail::next_internal_id();
  record->id = detail::make_id(std::move(id), record->internal_id);
  record->kind = kind;
  record->text = std::move(text);
  record->enabled = enabled;
  record->accelerator = accelerator;
  return record;
}

}  // namespace

MenuItemKind handle_of(std::shared_ptr<ItemRecord> record) {
  auto id = record->id;
  switch (record->kind) {
    case ItemKind::Text: return TextItem(std::move(id), std::move(record));
    case ItemKind::Submenu: return Submenu(std::move(id), std::move(record));
    case ItemKind::Predefined: return PredefinedItem(std::move(id), std::move(record));
    case ItemKind::Check: return CheckItem(std::move(id), std::move(record));
    case ItemKind::Icon: return IconItem(std::move(id), std::move(record));
  }
  return TextItem(std::move(id), std::move(record));
}

MenuItemKind MenuItemHandle::kind() const { return handle_of(record_); }

ItemId MenuItemHandle::into_id() && {
  if (id_.use_count() == 1) return std::move(const_cast<ItemId&>(*id_));
  return *id_;
}

ItemView MenuItemHandle::inspect() const {
  const ItemRecord& r = *record_;
  ItemView view;
  view.text = r.text;
  view.kind = r.kind;
  view.enabled = r.enabled;
  view.checked = r.checked;
  view.accelerator = r.accelerator;
  view.predefined = r.predefined;
  view.internal_id = r.internal_id;
  view.parents = r.parents.size();
  for (const auto& [menu, table] : r.accel_tables) view.accel_tables.push_back(menu);
  for (const auto& p : r.parents) view.widgets.push_back(p.widget);
  return view;
}

const MenuItemHandle& MenuItemKind::handle() const {
  return std::visit([](const auto& h) -> const MenuItemHandle& { return h; }, *this);
}

TextItem::TextItem(std::string text, bool enabled, std::optional<Accelerator> accelerator, std::optional<ItemId> id)
    : MenuItemHandle(nullptr, new_record(ItemKind::Text, std::move(text), enabled, accelerator, std::move(id))) {
  id_ = record_->id;
}

CheckItem::CheckItem(std::string text, bool enabled, bool checked, std::optional<Accelerator> accelerator,
                     std::optional<ItemId> id)
    : MenuItemHandle(nullptr, new_record(ItemKind::Check, std::move(text), enabled, accelerator, std::move(id))) {
  id_ = record_->id;
  record_->checked = checked;
}

bool CheckItem::is_checked() const { return record_->checked; }

IconItem::IconItem(std::string text, bool enabled, std::shared_ptr<Icon> icon, std::optional<Accelerator> accelerator,
                   std::optional<ItemId> id)
    : MenuItemHandle(nullptr, new_record(ItemKind::Icon, std::move(text), enabled, accelerator, std::move(id))) {
  id_ = record_->id;
  record_->icon = std::move(icon);
}

PredefinedItem::PredefinedItem(PredefinedKind kind, std::optional<std::string> text, std::optional<AboutInfo> about)
    : MenuItemHandle(nullptr, new_record(ItemKind::Predefined,
                                         text ? std::move(*text) : std::string(default_label(kind)), true,
                                         default_accelerator(kind), std::nullopt)) {
  id_ = record_->id;
  record_->predefined = kind;
  if (kind == PredefinedKind::About) record_->about = std::move(about);
}

// ---- Menu ---------------------------------------------------------------------------------

namespace {

Container container_of(detail::MenuState& state) {
  return Container{{state.bar, state.popup}, state.children, &state, nullptr, "tavmir_menu::menu"};
}

}  // namespace

Menu::Menu() : state_(std::make_shared<detail::MenuState>()) {
  state_->internal_id = detail::next_internal_id();
  state_->id = detail::make_id(std::nullopt, state_->internal_id);
  id_ = state_->id;
  detail::create_menu_shells(*state_);
}

std::uint32_t Menu::internal_id() const { return state_->internal_id; }

void Menu::append(const MenuItemHandle& item) {
  Borrow taken(state_->busy, "menu");
  container_of(*state_).add(item.record(), std::nullopt);
}

void Menu::insert(const MenuItemHandle& item, std::size_t position) {
  Borrow taken(state_->busy, "menu");
  container_of(*state_).add(item.record(), position);
}

void Menu::remove(const MenuItemHandle& item) {
  Borrow taken(state_->busy, "menu");
  container_of(*state_).remove(item.record());
}

void Menu::remove_at(std::size_t position) {
  Borrow taken(state_->busy, "menu");
  const auto c = container_of(*state_);
  if (auto child = c.child_at(position)) c.remove(*child);
}

std::vector<MenuItemKind> Menu::items() const { return container_of(*state_).items(); }

void Menu::attach_to_window(GtkWindow* window, MenuTheme theme, bool show_bar) {
  Borrow taken(state_->busy, "menu");
  if (state_->windows.contains(window)) throw MenuError::already_initialized();
  state_->windows[window] = theme;
  detail::watch_window(*state_, window);
  if (show_bar) detail::show_bar(*state_, window);
}

void Menu::show_popup_for_window(GtkWindow* window, std::optional<Position> position) {
  detail::popup(*state_, window, position);
}

std::map<std::uint32_t, platform_impl::AccelEntry> Menu::accel_entries() const { return state_->accel_table->entries; }
GtkWidget* Menu::bar_widget() const { return GTK_WIDGET(state_->bar); }
GtkWidget* Menu::popup_widget() const { return GTK_WIDGET(state_->popup); }

}  // namespace tavmir_menu
